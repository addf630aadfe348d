#pragma once
// How many responses came, per source, and between which arrivals: the summary that
// echo and hz print when they end.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace bridgectl {

class Tally {
 public:
  using Clock = std::chrono::steady_clock;

  void add(const std::string& source, Clock::time_point arrival);

  // "5 responses over 0.200 s, 20.00 Hz": the count, the time from the first arrival to
  // the last, and the rate of the intervals between them ("-" with fewer than two).
  std::string total() const;
  // The same per source, in name order: "Joint_1: 3 responses over 0.100 s, 20.00 Hz".
  std::vector<std::string> per_source() const;

 private:
  struct Span {
    long long count = 0;
    Clock::time_point first;
    Clock::time_point last;
    void add(Clock::time_point arrival);
    std::string text() const;
  };

  Span all_;
  std::map<std::string, Span> sources_;
};

}  // namespace bridgectl
