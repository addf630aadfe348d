#pragma once
// Other programs that keep the processors busy beside the bridge: one spinning
// process (bench_cpu_hog) per processor, each ending by itself after at most
// `max_seconds`, stopped by its PID when this object goes.

#include "process.h"

#include <memory>
#include <vector>

namespace bench {

class CpuHogs {
 public:
  // False, after printing why, when one did not start.
  bool start(int processes, double max_seconds);
  void stop();
  ~CpuHogs() { stop(); }

 private:
  std::vector<std::unique_ptr<test_support::ChildProcess>> hogs_;
};

}  // namespace bench
