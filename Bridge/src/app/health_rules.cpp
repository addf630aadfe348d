/*
 * Judges one device from the facts of its last period, with no state or clock of its own. judge()
 * picks one of two rule chains, for a serial line or for UDP. Each chain settles the connectivity
 * and then takes the first rule that matches, so the order of the tests is the order of severity
 * and the reason names one cause only. worse() ranks the level strings, so that a caller can fold
 * many verdicts into one.
 */
#include "app/health_rules.h"

#include <cstdio>
#include <cstring>

namespace health_rules {

namespace {

// Every number is passed as a double, so a pattern may hold only floating conversions: "%.0f" for
// a count, never "%d". A text beyond 159 characters is cut.
template <class... Numbers>
std::string format(const char* pattern, Numbers... numbers) {
  char text[160];
  snprintf(text, sizeof text, pattern, static_cast<double>(numbers)...);
  return text;
}

double count(std::uint64_t value) { return static_cast<double>(value); }

bool polls_short(const Facts& f) {
  // With 10 polls asked the bar is 9: 8 published pass (8 + 1 is not below 9), 7 are short.
  return f.polls_asked > 0 && count(f.polls_published) + 1.0 < kPublishedShare * count(f.polls_asked);
}

std::string polls_short_reason(const Facts& f) {
  return format("published %.1f of %.1f polls a second asked", count(f.polls_published) / f.period.count(),
                count(f.polls_asked) / f.period.count());
}

Verdict judge_udp(const Facts& f) {
  Verdict v;
  if (f.exchanges_ever == 0) return v;
  const bool slow = f.latency_p99 > kSlowLatency;
  if (f.exchanges == 0) {
    // A period without exchanges proves nothing new, so an open failure decides.
    v.connectivity = f.failing_for ? "down" : "up";
  } else if (f.timeouts > 0 && f.answers + f.bad_replies == 0) {
    // Time-outs and no reply at all. One reply, even a bad one, shows that the device is
    // reachable, and the verdict is "slow" instead.
    v.connectivity = "down";
  } else {
    v.connectivity = f.timeouts > 0 || slow ? "slow" : "up";
  }
  // Tested before the rules of the period, so a long failure stays an ERROR even when this period
  // had no exchange.
  if (f.failing_for && *f.failing_for >= kErrorAfter) {
    v.level = "ERROR";
    v.reason = format("no good answer for %.1f s: %.0f time-outs, %.0f bad replies in the last %.1f s",
                      f.failing_for->count(), count(f.timeouts), count(f.bad_replies), f.period.count());
    return v;
  }
  v.level = "WARN";
  if (f.timeouts > 0) {
    v.reason = format("%.0f of %.0f exchanges timed out in the last %.1f s", count(f.timeouts), count(f.exchanges),
                      f.period.count());
  } else if (f.bad_replies > 0) {
    v.reason = format("%.0f bad or refused replies in the last %.1f s", count(f.bad_replies), f.period.count());
  } else if (polls_short(f)) {
    v.reason = polls_short_reason(f);
  } else if (slow) {
    v.reason = format("99 %% of replies within %.2f ms, above %.0f ms",
                      std::chrono::duration<double, std::milli>(f.latency_p99).count(),
                      static_cast<double>(kSlowLatency.count()));
  } else {
    v.level = "OK";
  }
  return v;
}

Verdict judge_line(const Facts& f) {
  Verdict v;
  if (f.line_hung_up) {
    v.line_state = "hung up";
  } else if (f.exchanges == 0) {
    v.line_state = "not read";
  } else {
    v.line_state = f.line_bytes > 0 ? "receiving" : "quiet";
  }
  // An age of exactly kStaleAfter is still fresh; no frame at all is not.
  const bool fresh = f.frame_age && *f.frame_age <= kStaleAfter;
  if (f.exchanges_ever > 0) v.connectivity = !f.line_hung_up && (f.line_bytes > 0 || fresh) ? "up" : "down";

  if (f.line_hung_up) {
    v.level = "ERROR";
    v.reason = "serial line hung up";
  } else if (!f.frame_age) {
    v.level = "STALE";
    v.reason = f.exchanges_ever == 0 ? "not read yet" : "no good frame read yet";
  } else if (!fresh) {
    v.level = "STALE";
    v.reason = format("newest frame %.1f s old", f.frame_age->count());
  } else if (f.bad_frames > 0) {
    v.level = "WARN";
    v.reason = format("%.0f bad frames in the last %.1f s", count(f.bad_frames), f.period.count());
  } else if (f.bad_replies > 0) {
    v.level = "WARN";
    v.reason = format("%.0f of %.0f exchanges found no new frame in the last %.1f s", count(f.bad_replies),
                      count(f.exchanges), f.period.count());
  } else if (polls_short(f)) {
    v.level = "WARN";
    v.reason = polls_short_reason(f);
  }
  return v;
}

// Compares the text, not the pointer, since levels also come from strings of a message. An unknown
// level ranks as OK.
int rank(const char* level) {
  static const char* const kOrder[] = {"OK", "WARN", "STALE", "ERROR"};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(level, kOrder[i]) == 0) return i;
  }
  return 0;
}

}  // namespace

Verdict judge(const Facts& facts) { return facts.on_serial_line ? judge_line(facts) : judge_udp(facts); }

// On a tie `a` is returned. The result is one of the two arguments and lives only as long as that
// one.
const char* worse(const char* a, const char* b) { return rank(b) > rank(a) ? b : a; }

}  // namespace health_rules
