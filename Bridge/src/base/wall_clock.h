#pragma once
// The time stamps of responses and recorded traffic.

#include <cstdint>

// Wall-clock nanoseconds since the Unix epoch.
std::int64_t get_current_timestamp();
