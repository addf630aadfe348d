/*
 * Turns SIGINT and SIGTERM into a flag that stop_requested() reads, once install_stop_handlers()
 * has run.
 */
#include "stop_signal.h"

#include <csignal>

namespace bridgectl {

namespace {

volatile std::sig_atomic_t stop_flag = 0;

void on_stop_signal(int) { stop_flag = 1; }

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART is not set, so a blocking call such as a sleep can end early with EINTR.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

}  // namespace bridgectl
