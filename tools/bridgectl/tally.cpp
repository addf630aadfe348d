/*
 * Keeps just a count and the first and last arrival, overall and per source, so memory grows with
 * the sources and not with the responses.
 */
#include "tally.h"

#include <cstdio>

namespace bridgectl {

void Tally::Span::add(Clock::time_point arrival) {
  if (count == 0) first = arrival;
  last = arrival;
  ++count;
}

std::string Tally::Span::text() const {
  const double seconds = count > 0 ? std::chrono::duration<double>(last - first).count() : 0.0;
  char rate[32] = "-";
  // Five arrivals have four intervals, so over 0.2 s they give 20.00 Hz. Arrivals at one instant
  // keep the "-", which avoids dividing by zero.
  if (count > 1 && seconds > 0.0) std::snprintf(rate, sizeof rate, "%.2f", static_cast<double>(count - 1) / seconds);
  char text[96];
  std::snprintf(text, sizeof text, "%lld response%s over %.3f s, %s Hz", count, count == 1 ? "" : "s", seconds, rate);
  return text;
}

void Tally::add(const std::string& source, Clock::time_point arrival) {
  all_.add(arrival);
  sources_[source].add(arrival);
}

std::string Tally::total() const { return all_.text(); }

std::vector<std::string> Tally::per_source() const {
  std::vector<std::string> lines;
  for (const auto& [source, span] : sources_) lines.push_back(source + ": " + span.text());
  return lines;
}

}  // namespace bridgectl
