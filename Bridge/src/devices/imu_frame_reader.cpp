#include "devices/imu_frame_reader.h"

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

}  // namespace

ImuFrameReader::Outcome ImuFrameReader::read_newest(int fd, imu_packet_91* newest) {
  Outcome outcome;
  uint8_t buffer[kReadSize];
  // A terminal hands out its queue in pieces; only an empty read says it is drained.
  for (int total = 0; total < kReadLimit;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      // A terminal whose other side is gone fails its reads with EIO: a hang-up.
      outcome.lost = true;
      outcome.error = errno == EIO ? 0 : errno;
      break;
    }
    if (n == 0) {
      // Nothing waiting, or a terminal that hung up: only poll tells them apart.
      pollfd line{fd, POLLIN, 0};
      outcome.lost = poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      break;
    }
    line_.bytes += static_cast<std::uint64_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      const int result = imu_frame_input(&decoder_, buffer[i]);
      if (result == -1) ++line_.bad_frames;
      if (result != 1) continue;
      if (finite_values(decoder_.packet_91)) {
        *newest = decoder_.packet_91;
        outcome.decoded = true;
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
  return outcome;
}
