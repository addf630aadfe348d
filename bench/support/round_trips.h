#pragma once
// Round trips of several kinds measured in one run, one of each kind in turn, so that
// a change in the machine's load touches every kind alike.

#include "figures.h"
#include "latencies.h"

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct RoundTripKind {
  std::string name;
  // One exchange: its round trip in microseconds, negative when it went unanswered.
  std::function<double()> exchange;
  Latencies latencies;
};

struct RoundTripSettings {
  int warmup = 200;       // exchanges of each kind, not counted
  int iterations = 5000;  // counted exchanges of each kind
  double seconds = 60.0;  // bound on the counted part
};

// The number of counted rounds.
int measure_round_trips(std::vector<RoundTripKind>& kinds, const RoundTripSettings& settings);

// Median, p90, p99, maximum, count and misses; the samples go to <case>.samples.
void report_latencies(Figures& figures, const std::string& case_name, const Latencies& latencies);

// The spread of a time that should stay put: <name>_p50, _p99, _p999, _max and the count.
void report_spread(Figures& figures, const std::string& case_name, const std::string& name, const Latencies& times);

}  // namespace bench
