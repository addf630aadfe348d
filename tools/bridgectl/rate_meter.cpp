#include "rate_meter.h"

#include <algorithm>
#include <cstdio>

namespace bridgectl {

RateMeter::RateMeter(std::chrono::nanoseconds window, Clock::time_point start) : window_(window), start_(start) {}

void RateMeter::add(const std::string& source, Clock::time_point arrival, std::int64_t latency_ns) {
  samples_[source].push_back({arrival, latency_ns});
}

std::vector<std::string> RateMeter::report(Clock::time_point now) {
  // Until a whole window has passed, the rate is taken over the time since the start.
  const double span_s = std::chrono::duration<double>(std::min<Clock::duration>(window_, now - start_)).count();
  std::vector<std::string> lines;
  for (auto& [source, samples] : samples_) {
    while (!samples.empty() && samples.front().arrival < now - window_) samples.pop_front();
    // The figures have a bounded length; the source name goes in front unformatted.
    char figures[160];
    if (samples.empty() || span_s <= 0.0) {
      std::snprintf(figures, sizeof figures, "0.00 Hz (none in %.1f s)", span_s);
    } else {
      std::int64_t max_ns = samples.front().latency_ns;
      double sum_ns = 0.0;
      for (const Sample& sample : samples) {
        max_ns = std::max(max_ns, sample.latency_ns);
        sum_ns += static_cast<double>(sample.latency_ns);
      }
      std::snprintf(figures, sizeof figures, "%.2f Hz, latency mean %.3f ms, max %.3f ms (%zu in %.1f s)",
                    static_cast<double>(samples.size()) / span_s,
                    sum_ns / static_cast<double>(samples.size()) / 1e6, static_cast<double>(max_ns) / 1e6,
                    samples.size(), span_s);
    }
    lines.push_back(source + ": " + figures);
  }
  return lines;
}

}  // namespace bridgectl
