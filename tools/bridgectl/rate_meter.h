#pragma once
// Response rate and latency per source over a sliding window, for `hz`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace bridgectl {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // `window` of history behind every report; counting starts at `start`.
  RateMeter(std::chrono::nanoseconds window, Clock::time_point start);

  // One response from `source`, received at `arrival`, `latency_ns` after its timestamp.
  void add(const std::string& source, Clock::time_point arrival, std::int64_t latency_ns);

  // One line per source ever seen, in name order, about the window that ends at `now`:
  // "Joint_1: 20.00 Hz, latency mean 0.412 ms, max 1.250 ms (100 in the last 5.0 s)"
  // (the rate is "-" while the window holds a single response), or
  // "Joint_1: no responses in the last 5.0 s" once its responses stopped.
  std::vector<std::string> report(Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point arrival;
    std::int64_t latency_ns;
  };

  std::chrono::nanoseconds window_;
  Clock::time_point start_;
  std::map<std::string, std::deque<Sample>> samples_;
};

}  // namespace bridgectl
