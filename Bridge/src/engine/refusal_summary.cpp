#include "engine/refusal_summary.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include <algorithm>
#include <iterator>

namespace {

// Why a request was refused, in RefusalReason order, for the summary lines: of a named
// row, after its refused member if it has one, and of the other names.
struct ReasonText {
  const char* of_row;
  const char* of_others;
};
constexpr ReasonText kReasonTexts[] = {
    {"no device by that name", "no device by that name"},
    {"is not a finite number", "a value that is not a finite number"},
    {"a kind of request the device does not answer", "a kind of request the device does not answer"},
};
static_assert(std::size(kReasonTexts) == static_cast<size_t>(RefusalReason::WrongKind) + 1, "a text for every reason");

double seconds(RefusalSummary::Clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

RefusalSummary::RefusalSummary(std::function<Clock::time_point()> now, Clock::duration interval, size_t named_rows)
    : now_(std::move(now)), interval_(interval), named_rows_(named_rows), period_start_(now_()) {
  rows_.reserve(named_rows_);
}

RefusalSummary::~RefusalSummary() {
  std::lock_guard<std::mutex> lock(mutex_);
  end_period(now_());
}

bool RefusalSummary::refused(RefusalReason reason, const std::string& target, const char* member) {
  const std::string name = printable_text(target);
  const std::string value = member != nullptr ? member : "";
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = now_();
  if (now - period_start_ >= interval_) end_period(now);
  const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) {
    return r.reason == reason && r.member == value && r.target == name;
  });
  if (row != rows_.end()) {
    row->seen = true;
    ++row->held;
    return false;
  }
  if (rows_.size() < named_rows_) {
    rows_.push_back(Row{reason, value, name, 0, true});
    return true;
  }
  OtherNames& others = others_[static_cast<size_t>(reason)];
  // The first of the period is shown, so that the flood is seen for what it is.
  if (!others.shown) {
    others.shown = true;
    return true;
  }
  ++others.held;
  return false;
}

size_t RefusalSummary::rows_in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows_.size();
}

void RefusalSummary::end_period(Clock::time_point now) {
  const double span = seconds(now - period_start_);
  for (const Row& row : rows_) {
    if (row.held == 0) continue;
    const std::string member = row.member.empty() ? "" : row.member + " ";
    const std::string why = member + kReasonTexts[static_cast<size_t>(row.reason)].of_row;
    log_event(LOG_WARNING, nullptr, "Refused %ld more requests for [%s] in %.1f s: %s\n", row.held, row.target.c_str(),
              span, why.c_str());
  }
  for (size_t reason = 0; reason < kReasons; ++reason) {
    if (others_[reason].held == 0) continue;
    log_event(LOG_WARNING, nullptr, "Refused %ld more requests for other names in %.1f s: %s\n", others_[reason].held,
              span, kReasonTexts[reason].of_others);
  }
  others_ = {};
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& row) { return !row.seen; }), rows_.end());
  for (Row& row : rows_) {
    row.held = 0;
    row.seen = false;
  }
  period_start_ = now;
}
