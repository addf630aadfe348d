#pragma once
// How old the IMU frame in a response was: imusim numbers its frames through
// system_time_ms and notes when they reached the terminal (--write-times); a
// response's age is the time from the writing of its frame to the writing of the
// newest frame on the line when the response was stamped. 0 when it had the newest.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class FrameAges {
 public:
  // The "<frames> <wall-clock ns>" lines imusim wrote; false when unreadable or empty.
  bool load(const std::string& path);

  // Age in microseconds of frame `frame` in a response stamped at `timestamp_ns`
  // (wall clock); negative when the log does not date it.
  double age_us(std::uint64_t frame, std::int64_t timestamp_ns) const;

 private:
  // (frames written so far, when), in the order written.
  std::vector<std::pair<std::uint64_t, std::int64_t>> writes_;
};

}  // namespace bench
