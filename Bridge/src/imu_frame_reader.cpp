#include "imu_frame_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace {

constexpr int kReadSize = 2048;
// More than a terminal's input queue holds, so one call empties it; the bound keeps
// a line that delivers faster than it is read from holding the caller.
constexpr int kReadLimit = 128 * 1024;

// The values the reply document carries as reals; integers are always finite.
bool finite_values(const imu_packet_91& p) {
  const float values[] = {p.pressure, p.acc[0], p.acc[1], p.acc[2], p.gyr[0], p.gyr[1], p.gyr[2],
                          p.mag[0],   p.mag[1], p.mag[2], p.roll,   p.pitch,  p.yaw,    p.quat[0],
                          p.quat[1],  p.quat[2], p.quat[3]};
  return std::all_of(std::begin(values), std::end(values), [](float v) { return std::isfinite(v); });
}

bool hung_up(int fd, ssize_t read_result) {
  if (read_result < 0 && errno != EAGAIN && errno != EINTR) return true;
  pollfd line{fd, POLLIN, 0};
  return poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool ImuFrameReader::read_newest(int fd, imu_packet_91* newest) {
  bool found = false;
  uint8_t buffer[kReadSize];
  // A terminal hands out its queue in pieces; only an empty read says it is drained.
  for (int total = 0; total < kReadLimit;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      // A raw terminal reads 0 bytes both when it holds nothing and when it has hung up;
      // only a call that got nothing at all asks which.
      if (total == 0) line_.hung_up = hung_up(fd, n);
      break;
    }
    line_.hung_up = false;
    line_.bytes += static_cast<std::uint64_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      const int result = imu_frame_input(&decoder_, buffer[i]);
      if (result == -1) ++line_.bad_frames;
      if (result != 1) continue;
      if (finite_values(decoder_.packet_91)) {
        *newest = decoder_.packet_91;
        found = true;
      } else {
        ++line_.bad_frames;
      }
      // Every frame is decoded onto zero packets, so its values are its own alone.
      decoder_.packet_91 = {};
      decoder_.packet_92 = {};
      decoder_.packet_81 = {};
    }
    total += static_cast<int>(n);
  }
  return found;
}
