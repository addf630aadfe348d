#pragma once
// The level, reason and connectivity of a device at one status, from what its health
// showed over the last status period, by the plain rules docs/operation.md lists. A pure
// function: the same facts always give the same verdict.
//
// A device on UDP:
//   ERROR  it has been failing (time-outs, bad or refused replies, no good answer
//          between them) for at least kErrorAfter;
//   WARN   in the last period: time-outs; bad or refused replies; fewer polls
//          published than kPublishedShare of those asked, by more than one; or a 99th
//          percentile latency above kSlowLatency;
//   OK     otherwise, also before its first exchange.
// A device on a serial line (the IMU):
//   ERROR  the line hung up;
//   STALE  no good frame was read for more than kStaleAfter, or none yet;
//   WARN   in the last period: bad frames; exchanges that found no new frame; polls
//          published short, as above;
//   OK     otherwise.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace health_rules {

using Seconds = std::chrono::duration<double>;

constexpr Seconds kErrorAfter{1.0};
constexpr Seconds kStaleAfter{1.0};
constexpr std::chrono::milliseconds kSlowLatency{5};
constexpr double kPublishedShare = 0.9;

struct Facts {
  bool on_serial_line = false;
  Seconds period{1.0};
  // Over the last period.
  std::uint64_t exchanges = 0;
  std::uint64_t answers = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t bad_replies = 0;
  std::uint64_t polls_asked = 0;
  std::uint64_t polls_published = 0;
  std::uint64_t line_bytes = 0;
  std::uint64_t bad_frames = 0;
  std::chrono::nanoseconds latency_p99{0};
  // Since the start.
  std::uint64_t exchanges_ever = 0;
  // How long the device has been failing without a good answer; none while it is not.
  std::optional<Seconds> failing_for;
  // Age of the newest good frame read from the line; none before the first.
  std::optional<Seconds> frame_age;
  bool line_hung_up = false;
};

struct Verdict {
  const char* level = "OK";      // "OK", "WARN", "ERROR" or "STALE"
  std::string reason;            // empty when OK
  const char* connectivity = "unknown";  // "up", "down", "slow" or "unknown"
  const char* line_state = "";   // serial line: "receiving", "quiet", "hung up", "not read"
};

Verdict judge(const Facts& facts);

// The worse of two levels: ERROR, then STALE, then WARN, then OK.
const char* worse(const char* a, const char* b);

}  // namespace health_rules
