#include "engine/refusal_summary.h"

#include "base/log_event.h"
#include "base/printable_text.h"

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
    : now_(std::move(now)), interval_(interval), table_(kReasons, named_rows), period_start_(now_()) {}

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
  // The first of the other names in a period is shown, so that the flood is seen for what it is.
  return table_.record(static_cast<size_t>(reason), name, value, now);
}

size_t RefusalSummary::rows_in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.named_rows_in_use();
}

void RefusalSummary::end_period(Clock::time_point now) {
  const double span = seconds(now - period_start_);
  table_.take_held([span](const SummaryTable::Held& held) {
    const ReasonText& text = kReasonTexts[held.reason];
    if (held.name == nullptr) {
      log_event(LOG_WARNING, nullptr, "Refused %ld more requests for other names in %.1f s: %s\n", held.count, span,
                text.of_others);
      return;
    }
    const std::string member = held.detail->empty() ? "" : *held.detail + " ";
    const std::string why = member + text.of_row;
    log_event(LOG_WARNING, nullptr, "Refused %ld more requests for [%s] in %.1f s: %s\n", held.count,
              held.name->c_str(), span, why.c_str());
  });
  table_.new_period();
  period_start_ = now;
}
