#pragma once
// Latencies counted in log-spaced buckets, eight to an octave (exact below 8 ns, up to
// about 275 s), so that the median and the 99th percentile of any stretch of time can
// be read from the counts to within about 6 %. Adding a latency is one relaxed atomic
// increment, from any thread; reading takes a copy of the counts, which may be a few
// increments behind the threads still counting.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

class LatencyHistogram {
 public:
  static constexpr int kBuckets = 288;
  using Counts = std::array<std::uint64_t, kBuckets>;

  void add(std::chrono::nanoseconds latency);
  Counts counts() const;

  // The bucket of a latency in nanoseconds; below zero counts as zero, beyond the last
  // bucket as the last.
  static int bucket(std::int64_t nanoseconds);
  // The middle of a bucket, in nanoseconds.
  static double bucket_middle(int index);
  // The latency that `fraction` (0 to 1) of the counted ones do not exceed, as the
  // middle of its bucket; 0 when nothing was counted.
  static std::chrono::nanoseconds quantile(const Counts& counts, double fraction);

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
};
