/*
 * Maps a latency to a bucket by its highest set bits and counts it there; quantile() walks a copy
 * of the counts upward and turns the bucket it stops in back into nanoseconds through
 * bucket_middle(). bucket() and bucket_middle() undo each other, so one cannot change without the
 * other.
 */
#include "devices/latency_histogram.h"

#include <cmath>

namespace {

constexpr int kPerOctave = 8;
constexpr int kExactBelow = 8;

}  // namespace

void LatencyHistogram::add(std::chrono::nanoseconds latency) {
  buckets_[static_cast<size_t>(bucket(latency.count()))].fetch_add(1, std::memory_order_relaxed);
}

LatencyHistogram::Counts LatencyHistogram::counts() const {
  Counts counts;
  for (int i = 0; i < kBuckets; ++i) counts[i] = buckets_[i].load(std::memory_order_relaxed);
  return counts;
}

int LatencyHistogram::bucket(std::int64_t nanoseconds) {
  if (nanoseconds < kExactBelow) return nanoseconds < 0 ? 0 : static_cast<int>(nanoseconds);
  const auto value = static_cast<std::uint64_t>(nanoseconds);
  // 1000 has top bit 9 and then the three bits 7, so 8 * 7 + 7 = 63, whose middle is 960 + 32 =
  // 992.
  const int top_bit = 63 - __builtin_clzll(value);
  // The octave, then the three bits below the top one.
  const int index = kPerOctave * (top_bit - 2) + static_cast<int>((value >> (top_bit - 3)) & (kPerOctave - 1));
  return index < kBuckets ? index : kBuckets - 1;
}

double LatencyHistogram::bucket_middle(int index) {
  if (index < kExactBelow) return index;
  const int shift = index / kPerOctave - 1;
  const double lower = std::ldexp(kPerOctave + index % kPerOctave, shift);
  return lower + std::ldexp(0.5, shift);
}

std::chrono::nanoseconds LatencyHistogram::quantile(const Counts& counts, double fraction) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  if (total == 0) return std::chrono::nanoseconds(0);
  // The rank of the latency asked for, counted from 1.
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
  std::uint64_t seen = 0;
  int index = 0;
  for (; index < kBuckets - 1; ++index) {
    seen += counts[index];
    // A fraction of 0 gives rank 0, which empty leading buckets would already satisfy; seen > 0
    // passes over them.
    if (seen >= rank && seen > 0) break;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bucket_middle(index)));
}
