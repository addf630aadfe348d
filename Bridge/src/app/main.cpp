#include "app/bridge_application.h"
#include "app/command_line.h"
#include "app/memory_lock.h"

#include <cstdio>

int main(int argc, char** argv) {
  // Line by line, so that the log keeps its order when it goes to a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const Invocation invocation = parse_invocation(argc, argv);
  switch (invocation.command) {
    case BridgeCommand::Help:
      print_usage(stdout);
      return 0;
    case BridgeCommand::Version:
      print_version();
      return 0;
    case BridgeCommand::CheckConfig:
      return run_config_check(invocation.config_path, invocation.mode);
    case BridgeCommand::Misused:
      fprintf(stderr, "bridge: %s\n", invocation.problem.c_str());
      print_usage(stderr);
      return 2;
    case BridgeCommand::Run:
      break;
  }
  print_startup_line(argc, argv);
  lock_memory_if_requested();
  int status;
  {
    BridgeApplication application;
    status = application.run(argc, argv);
  }
  return status;
}
