// devsim: plays motor drivers and encoders on loopback addresses for the bridge's tests.

#include "options.h"
#include "simulator.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t recovery_requested = 0;

void request_stop(int) { stop_requested = 1; }
void request_recovery(int) { recovery_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  devsim::Options options;
  std::string error;
  if (!devsim::parse_command_line(argc, argv, options, error)) {
    fprintf(stderr, "devsim: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(devsim::kUsage, stdout);
    return 0;
  }

  // The signals are held back except while the simulator waits, so that none is lost
  // between checking its flag and going to sleep. SIGUSR1 ends every device's faults.
  sigset_t signals;
  sigset_t wait_mask;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigprocmask(SIG_BLOCK, &signals, &wait_mask);
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = request_recovery;
  sigaction(SIGUSR1, &action, nullptr);

  devsim::Simulator simulator(options);
  if (!simulator.open()) return 1;
  simulator.print_ready();
  const bool served = simulator.serve(stop_requested, recovery_requested, wait_mask);
  simulator.send_held_back();
  simulator.print_counts();
  printf("devsim: stopped\n");
  return served ? 0 : 1;
}
