/*
 * Turns one device's failures and answers into few log lines. failed() asks the table whether the
 * caller prints in full and holds the other failures back for a summary; answered() ends the run
 * and prints or postpones the recovery line. The mutex guards the changing state, while the atomic
 * quiet_ lets answered() return without locking. No timer runs here, so a line that falls due
 * waits for the next failure or answer, or for the destructor.
 */
#include "devices/failure_summary.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include <iterator>

namespace {

// The fixed start of each kind's message, in FailureKind order.
constexpr const char* kKindNames[] = {
    "No response message from UDP",
    "Failed to check response data",
    "Parse response failed",
    "Failed to create socket",
    "Not sent while the device does not answer",
    "Serial line closed",
    "Answers twice",
};
// AnswersTwice has to stay the last kind: kKinds is derived from it as well, and a kind added
// after it would index past the names.
static_assert(std::size(kKindNames) == static_cast<size_t>(FailureKind::AnswersTwice) + 1, "a name for every kind");

// One device's name: a row for each kind.
constexpr size_t kNamedRows = std::size(kKindNames);

double seconds(FailureSummary::Clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

// device_ is a reference, so the string must outlive this object. kinds_ is built from
// reprint_interval_, which therefore has to stay declared before it.
FailureSummary::FailureSummary(const std::string& device, std::function<Clock::time_point()> now,
                               Clock::duration interval)
    : device_(device),
      now_(std::move(now)),
      interval_(interval),
      reprint_interval_(interval * 12),
      kinds_(kKinds, kNamedRows, reprint_interval_) {}

FailureSummary::~FailureSummary() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ > 0) print_summary();
  // Both flags can be set when a postponed recovery was followed by a new failure; the device is
  // then reported as failing.
  if (failing_) {
    print_still_failing(now_());
  } else if (recovery_due_) {
    print_recovery(now_());
  }
}

bool FailureSummary::failed(FailureKind kind, bool same_exchange) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  quiet_ = false;
  // While a recovery line is postponed failed_exchanges_ is not 0, so the span keeps its first
  // start.
  if (!failing_ && failed_exchanges_ == 0) first_failure_ = now;
  failing_ = true;
  if (!same_exchange) ++failed_exchanges_;
  const bool in_full = kinds_.record(static_cast<size_t>(kind), device_, "", now, !same_exchange);
  if (!in_full && !same_exchange) {
    if (held_ == 0) held_since_ = now;
    held_until_ = now;
    ++held_;
  }
  // With the default interval, failures held back at 0 s, 2 s and 5 s print on the third as
  // "failed 3 more times in 5.0 s".
  if (held_ > 0 && now - held_since_ >= interval_) print_summary();
  return in_full;
}

void FailureSummary::answered() {
  if (quiet_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  if (failing_) {
    failing_ = false;
    kinds_.rearm();
    recovery_due_ = true;
  }
  // A device that answers and fails by turns says so at most once an interval.
  if (recovery_due_ && (!recovery_printed_ || now - last_recovery_ >= interval_)) {
    if (held_ > 0) print_summary();
    print_recovery(now);
  } else {
    // After a recovery line at 0 s, a failure at 1 s, an answer at 2 s, a failure at 3 s and an
    // answer at 6 s print "failed 2 exchanges in 5.0 s and answered 1 meanwhile".
    if (failed_exchanges_ > 0) ++answered_meanwhile_;
    if (held_ > 0 && now - held_since_ >= interval_) print_summary();
  }
  update_quiet();
}

// The caller holds mutex_ and has checked that held_ is above 0.
void FailureSummary::print_summary() {
  long held[kKinds] = {};
  kinds_.take_held([&held](const SummaryTable::Held& row) { held[row.reason] += row.count; });
  std::string counts;
  for (size_t kind = 0; kind < kKinds; ++kind) {
    if (held[kind] == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += std::to_string(held[kind]) + " x " + kKindNames[kind];
  }
  log_event(LOG_WARNING, device_.c_str(), "Device %s failed %ld more times in %.1f s: %s\n",
            printable_text(device_).c_str(), held_, seconds(held_until_ - held_since_), counts.c_str());
  held_ = 0;
}

void FailureSummary::print_recovery(Clock::time_point now) {
  // An outage, or failures among answers: the two read differently.
  if (answered_meanwhile_ == 0) {
    log_event(LOG_NOTICE, device_.c_str(), "Device %s answers again after %ld failed exchanges in %.1f s\n",
              printable_text(device_).c_str(), failed_exchanges_, seconds(now - first_failure_));
  } else {
    log_event(LOG_WARNING, device_.c_str(), "Device %s failed %ld exchanges in %.1f s and answered %ld meanwhile\n",
              printable_text(device_).c_str(), failed_exchanges_, seconds(now - first_failure_), answered_meanwhile_);
  }
  // Zeroing the count makes the next failure set first_failure_ anew.
  failed_exchanges_ = 0;
  answered_meanwhile_ = 0;
  recovery_due_ = false;
  recovery_printed_ = true;
  last_recovery_ = now;
}

void FailureSummary::print_still_failing(Clock::time_point now) {
  const std::string answered =
      answered_meanwhile_ > 0 ? ", " + std::to_string(answered_meanwhile_) + " answered meanwhile" : "";
  log_event(LOG_WARNING, device_.c_str(), "Device %s is still failing at the stop: %ld failed exchanges in %.1f s%s\n",
            printable_text(device_).c_str(), failed_exchanges_, seconds(now - first_failure_), answered.c_str());
}

// Anything still held back or due must keep answered() on its locked path, or a later answer would
// not print it.
void FailureSummary::update_quiet() { quiet_ = !failing_ && !recovery_due_ && held_ == 0; }
