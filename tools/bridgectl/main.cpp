// bridgectl: calls, follows, measures and publishes at a rate on the bridge's
// request/response topics, commands and follows a whole-robot worker, and shows the
// bridge's status and topics.

#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/log/StdoutErrConsumer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "dds/context.h"
#include "dds/profile_files.h"
#include "dds/security_files.h"
#include "exit_deadline.h"
#include "kinds.h"
#include "robot_commands.h"
#include "status_commands.h"
#include "stop_signal.h"

namespace {

// Every message of the middleware's own goes to standard error, so that standard output
// holds only what bridgectl prints (a response, an echo) for a script to read.
void log_middleware_to_stderr() {
  using eprosima::fastdds::dds::Log;
  auto consumer = std::make_unique<eprosima::fastdds::dds::StdoutErrConsumer>();
  consumer->stderr_threshold(Log::Kind::Info);
  Log::ClearConsumers();
  Log::RegisterConsumer(std::move(consumer));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bridgectl;
  const char* prefix = std::getenv("BRIDGECTL_PREFIX");
  const ParsedCommandLine parsed =
      parse_command_line(std::vector<std::string>(argv + 1, argv + argc), prefix != nullptr ? prefix : "");
  if (parsed.outcome == ParsedCommandLine::Outcome::help) {
    std::fputs(parsed.text.c_str(), stdout);
    return kExitOk;
  }
  if (parsed.outcome == ParsedCommandLine::Outcome::error) {
    std::fprintf(stderr, "bridgectl: %s\n", parsed.text.c_str());
    return kExitUsage;
  }

  install_stop_handlers();
  log_middleware_to_stderr();
  const Invocation& invocation = parsed.invocation;
  // A profile file it cannot use is the user's mistake, like a bad argument.
  if (const std::string profiles = orvek::dds::default_profiles_problem(); !profiles.empty()) {
    std::fprintf(stderr, "bridgectl: %s\n", profiles.c_str());
    return kExitUsage;
  }
  if (const std::string security = orvek::dds::default_participant_security_problem(); !security.empty()) {
    std::fprintf(stderr, "bridgectl: %s\n", security.c_str());
    return kExitBusFailure;
  }
  // The teardown of the participant gets a deadline once the outcome is known.
  const auto finished = [](int status) {
    arm_exit_deadline(status, std::chrono::milliseconds(3000));
    return status;
  };
  if (invocation.command == Command::list) return finished(run_list(invocation));
  if (invocation.command == Command::status) return finished(run_status(invocation));
  auto context =
      orvek::dds::Context::create(invocation.domain, orvek::dds::participant_name_on_this_host("bridgectl"));
  if (!context) {
    std::fprintf(stderr, "bridgectl: cannot create the DDS participant\n");
    return kExitBusFailure;
  }
  context->set_writer_representation(invocation.request_representation);
  // The whole-robot commands are the ones without a kind.
  if (invocation.kind == nullptr) return run_robot(context, invocation);
  const KindOperations& kind = *invocation.kind->operations;
  switch (invocation.command) {
    case Command::call:
      return kind.call(context, invocation);
    case Command::echo:
      return kind.echo(context, invocation);
    case Command::hz:
      return kind.hz(context, invocation);
    case Command::pub:
      return kind.pub(context, invocation);
    case Command::status:
    case Command::list:
    case Command::robot_echo:
    case Command::robot_hz:
    case Command::robot_command:
      break;
  }
  return kExitUsage;
}
