/*
 * Converts the system clock's time since its epoch to whole nanoseconds.
 */
#include "base/wall_clock.h"

#include <chrono>

std::int64_t get_current_timestamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
