/*
 * Starts a detached thread that forces the exit after the grace period; stdio is flushed first
 * because _exit does not.
 */
#include "exit_deadline.h"

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace bridgectl {

void arm_exit_deadline(int status, std::chrono::milliseconds grace) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::thread([status, grace] {
    std::this_thread::sleep_for(grace);
    _exit(status);
  }).detach();
}

}  // namespace bridgectl
