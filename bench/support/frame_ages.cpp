#include "frame_ages.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace bench {

bool FrameAges::load(const std::string& path) {
  writes_.clear();
  std::ifstream in(path);
  std::uint64_t frames = 0;
  std::int64_t ns = 0;
  while (in >> frames >> ns) writes_.emplace_back(frames, ns);
  return !writes_.empty();
}

double FrameAges::age_us(std::uint64_t frame, std::int64_t timestamp_ns) const {
  // The write that completed the frame: the first that counts it.
  const auto written = std::upper_bound(writes_.begin(), writes_.end(), frame,
                                        [](std::uint64_t f, const auto& write) { return f < write.first; });
  // The last write before the response was stamped.
  const auto newest = std::upper_bound(writes_.begin(), writes_.end(), timestamp_ns,
                                       [](std::int64_t t, const auto& write) { return t < write.second; });
  if (written == writes_.end() || newest == writes_.begin()) return -1.0;
  // A frame read before imusim took the time of its write is as new as it gets.
  return std::max<double>(0.0, static_cast<double>(std::prev(newest)->second - written->second) / 1000.0);
}

}  // namespace bench
