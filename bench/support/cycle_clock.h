#pragma once
// The clocks a control program's cycle is kept by, in nanoseconds.

#include <cstdint>
#include <ctime>

namespace bench {

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t clock_ns(clockid_t clock);

// Sleeps until the monotonic clock reads `deadline`.
void sleep_until_ns(std::int64_t deadline);

}  // namespace bench
