#include "cycle_clock.h"

#include <cerrno>

namespace bench {

std::int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void sleep_until_ns(std::int64_t deadline) {
  const timespec until{static_cast<time_t>(deadline / kNsPerSecond), static_cast<long>(deadline % kNsPerSecond)};
  // Interrupted sleeps are resumed a bounded number of times.
  for (int tries = 0; tries < 8 && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR;) {
    ++tries;
  }
}

}  // namespace bench
