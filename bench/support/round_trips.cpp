/*
 * Runs the exchanges of all kinds in turn, round by round, and turns the collected latencies into
 * figures. Warm-up results are dropped, misses included. In the counted part an answered exchange
 * adds a sample to its kind and an unanswered one a miss, which the report functions later read as
 * percentiles and counts.
 */
#include "round_trips.h"

#include <chrono>

namespace bench {

int measure_round_trips(std::vector<RoundTripKind>& kinds, const RoundTripSettings& settings) {
  for (int i = 0; i < settings.warmup; ++i) {
    for (RoundTripKind& kind : kinds) kind.exchange();
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(settings.seconds));
  int rounds = 0;
  // The clock is read between rounds, not within one, so every kind gets the same number of
  // exchanges even when time runs out first. The last round may therefore end after the deadline.
  for (; rounds < settings.iterations && std::chrono::steady_clock::now() < deadline; ++rounds) {
    for (RoundTripKind& kind : kinds) {
      const double microseconds = kind.exchange();
      if (microseconds < 0) {
        kind.latencies.miss();
      } else {
        kind.latencies.add(microseconds);
      }
    }
  }
  return rounds;
}

void report_latencies(Figures& figures, const std::string& case_name, const Latencies& latencies) {
  figures.add(case_name, "median", latencies.percentile(0.5), "us");
  figures.add(case_name, "p90", latencies.percentile(0.9), "us");
  figures.add(case_name, "p99", latencies.percentile(0.99), "us");
  figures.add(case_name, "max", latencies.percentile(1.0), "us");
  figures.add(case_name, "samples", static_cast<double>(latencies.count()), "");
  figures.add(case_name, "missed", latencies.missed(), "");
  latencies.write(figures.path(case_name + ".samples"));
}

// A name of "gap" gives gap_p50, gap_p99 and so on, so several spreads can share one case.
void report_spread(Figures& figures, const std::string& case_name, const std::string& name, const Latencies& times) {
  figures.add(case_name, name + "_p50", times.percentile(0.5), "us");
  figures.add(case_name, name + "_p99", times.percentile(0.99), "us");
  figures.add(case_name, name + "_p999", times.percentile(0.999), "us");
  figures.add(case_name, name + "_max", times.percentile(1.0), "us");
  figures.add(case_name, name + "_count", static_cast<double>(times.count()), "");
}

}  // namespace bench
