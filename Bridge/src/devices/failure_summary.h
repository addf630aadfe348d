#pragma once
// Keeps a device that stops answering, or keeps answering garbage, from filling the
// disk with its failure messages. The first failure of a kind is printed in full by
// whoever met it; repeats are counted and summarised in one line per device at most
// once an interval; when the device answers again, one line says so, with the number
// of exchanges that failed and, for a device that failed now and then, the number
// that it answered meanwhile. A device that fails now and then prints each kind in
// full again at most once every twelve intervals (a minute). At the stop, a device
// that is still failing is reported as failing. Every failure stays accounted for:
// the lines printed in full plus the counts of the summary lines. One per device,
// used from any thread.

#include "base/summary_table.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

enum class FailureKind {
  NoResponse,   // "No response message from UDP. request = ..."
  CheckFailed,  // "Failed to check response data. size = ..."
  ParseFailed,  // "Parse response failed: ..."
  NoSocket,          // "Failed to create socket: ..."
  Resting,           // "Not sent to device ...: it did not answer ..."
  SerialLineClosed,  // "Serial line closed: ..."
  AnswersTwice,      // "Not published from device ...: it sent ... datagrams it was not asked for"
};

class FailureSummary {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(5);

  // `device` is the name the lines carry, read only when a line is printed: a device
  // gets its name after it has been built.
  explicit FailureSummary(const std::string& device, std::function<Clock::time_point()> now = Clock::now,
                          Clock::duration interval = kInterval);
  // Prints what is still held back.
  ~FailureSummary();
  FailureSummary(const FailureSummary&) = delete;
  FailureSummary& operator=(const FailureSummary&) = delete;

  // Counts one failed exchange; true when the caller is to print it in full. A second
  // report on an exchange already counted (an empty reply after the device's own
  // report of it) passes `same_exchange`: it may be printed in full, but is not counted
  // again, so that the counts are the exchanges that failed.
  bool failed(FailureKind kind, bool same_exchange = false);
  // An exchange that succeeded. Costs an atomic load while nothing is held back.
  void answered();

 private:
  static constexpr size_t kKinds = static_cast<size_t>(FailureKind::AnswersTwice) + 1;

  void print_summary();
  void print_recovery(Clock::time_point now);
  void print_still_failing(Clock::time_point now);
  void update_quiet();

  const std::string& device_;
  const std::function<Clock::time_point()> now_;
  const Clock::duration interval_;
  const Clock::duration reprint_interval_;

  std::mutex mutex_;
  // By kind and device name; rearmed when the device answers.
  SummaryTable kinds_;
  bool failing_ = false;
  long held_ = 0;
  Clock::time_point held_since_;
  Clock::time_point held_until_;
  // Exchanges that failed since the last line saying that the device answers again,
  // and those it answered meanwhile (before the one that line is printed for).
  long failed_exchanges_ = 0;
  long answered_meanwhile_ = 0;
  Clock::time_point first_failure_;
  // The device answered, but the line saying so waits for the interval to pass.
  bool recovery_due_ = false;
  bool recovery_printed_ = false;
  Clock::time_point last_recovery_;
  std::atomic<bool> quiet_{true};
};
