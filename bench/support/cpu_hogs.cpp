/*
 * Launches spinning child processes one after another, waiting for each to print that it is
 * running before the next is started, and ends them together.
 */
#include "cpu_hogs.h"

#include <cstdio>
#include <string>

namespace bench {

bool CpuHogs::start(int processes, double max_seconds) {
  for (int i = 0; i < processes; ++i) {
    test_support::ProcessOptions options;
    options.args = {std::to_string(max_seconds)};
    hogs_.push_back(std::make_unique<test_support::ChildProcess>(
        test_support::built_program("bench/bench_cpu_hog"), options));
    if (!hogs_.back()->wait_for_line("cpu_hog: spinning", std::chrono::seconds(10))) {
      printf("bench: the CPU hog did not start\n");
      // The hogs launched so far stay in the list, so stop() or the destructor ends them.
      return false;
    }
  }
  return true;
}

void CpuHogs::stop() {
  for (auto& hog : hogs_) hog->stop();
  hogs_.clear();
}

}  // namespace bench
