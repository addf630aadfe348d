/*
 * Keeps the recent responses of each source and turns them into one text line per source. add()
 * just appends, and report() discards what has left the window, so the history grows until a
 * report is made. Samples must be added in order of arrival, since trimming and rate look at the
 * ends of each deque alone.
 */
#include "rate_meter.h"

#include <algorithm>
#include <cstdio>

namespace bridgectl {

RateMeter::RateMeter(std::chrono::nanoseconds window, Clock::time_point start) : window_(window), start_(start) {}

void RateMeter::add(const std::string& source, Clock::time_point arrival, std::int64_t latency_ns) {
  samples_[source].push_back({arrival, latency_ns});
}

std::vector<std::string> RateMeter::report(Clock::time_point now) {
  // Soon after the start the window is not yet full: with a 5 s window and 2 s elapsed, the lines
  // say 2.0 s.
  const double span_s = std::chrono::duration<double>(std::min<Clock::duration>(window_, now - start_)).count();
  std::vector<std::string> lines;
  for (auto& [source, samples] : samples_) {
    while (!samples.empty() && samples.front().arrival < now - window_) samples.pop_front();
    // The figures have a bounded length; the source name goes in front unformatted.
    char figures[200];
    if (samples.empty()) {
      std::snprintf(figures, sizeof figures, "no responses in the last %.1f s", span_s);
      lines.push_back(source + ": " + figures);
      continue;
    }
    std::int64_t max_ns = samples.front().latency_ns;
    double sum_ns = 0.0;
    for (const Sample& sample : samples) {
      max_ns = std::max(max_ns, sample.latency_ns);
      sum_ns += static_cast<double>(sample.latency_ns);
    }
    // The rate from the intervals between arrivals, so that the time before the first
    // response (discovery) does not count.
    const double between_s =
        std::chrono::duration<double>(samples.back().arrival - samples.front().arrival).count();
    char rate[32] = "-";
    // Five arrivals spread over 0.2 s span four intervals and give 20.00 Hz; a single arrival, or
    // arrivals at one instant, keep the "-" and avoid a division by zero.
    if (samples.size() > 1 && between_s > 0.0) {
      std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(samples.size() - 1) / between_s);
    }
    std::snprintf(figures, sizeof figures, "%s Hz, latency mean %.3f ms, max %.3f ms (%zu in the last %.1f s)", rate,
                  sum_ns / static_cast<double>(samples.size()) / 1e6, static_cast<double>(max_ns) / 1e6,
                  samples.size(), span_s);
    lines.push_back(source + ": " + figures);
  }
  return lines;
}

}  // namespace bridgectl
