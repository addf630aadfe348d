#pragma once
// Keeps a controller that keeps sending what the bridge refuses (targets it does not
// know, set-points that are no numbers, requests a device does not answer) from
// flooding the log, and with it the lines of real device failures. The first refusal
// of each reason and target is printed in full by the caller; repeats are counted and
// summarised once a period, one line per reason and target, and what is still held
// back is printed at the stop. The table of targets is bounded: once its named rows
// are taken, further targets are counted in one "other names" row per reason (the
// first of them in each period printed in full), and rows that saw no refusal for a
// whole period are freed. Every refusal stays accounted for: the lines printed in full
// plus the counts of the summary lines. One per worker, used from any thread.

#include "base/summary_table.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

enum class RefusalReason {
  UnknownTarget,  // "Can not found device by name: [...]"
  NotFinite,      // "Refused request for device [...]: ... is not a finite number"
  WrongKind,      // "Refused request for device [...]: ... is ... and answers only ..."
};

class RefusalSummary {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(5);
  static constexpr size_t kNamedRows = 64;

  explicit RefusalSummary(std::function<Clock::time_point()> now = Clock::now, Clock::duration interval = kInterval,
                          size_t named_rows = kNamedRows);
  // Prints what is still held back.
  ~RefusalSummary();
  RefusalSummary(const RefusalSummary&) = delete;
  RefusalSummary& operator=(const RefusalSummary&) = delete;

  // Counts one refused request for `target`; true when the caller is to print it in full.
  // `member` names the refused value of a NotFinite refusal, which it tells apart.
  bool refused(RefusalReason reason, const std::string& target, const char* member = nullptr);
  // The named rows in use, for the tests of the bound.
  size_t rows_in_use() const;

 private:
  static constexpr size_t kReasons = static_cast<size_t>(RefusalReason::WrongKind) + 1;

  // Prints a line per row with held refusals and frees the rows not seen in the period.
  void end_period(Clock::time_point now);

  const std::function<Clock::time_point()> now_;
  const Clock::duration interval_;

  mutable std::mutex mutex_;
  // By reason, target and refused member.
  SummaryTable table_;
  Clock::time_point period_start_;
};
