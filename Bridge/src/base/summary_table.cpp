/*
 * An event enters through the public record(), which finds or makes its row, and the private
 * record() then decides whether it prints or counts. take_held() empties the counts and leaves the
 * flags alone. Call it before new_period(), because a row erased there takes its untaken count
 * with it.
 */
#include "base/summary_table.h"

#include <algorithm>

SummaryTable::SummaryTable(size_t reasons, size_t named_rows, Clock::duration reprint)
    : named_rows_(named_rows), reprint_(reprint), others_(reasons) {
  rows_.reserve(named_rows_);
  for (size_t reason = 0; reason < reasons; ++reason) others_[reason].reason = reason;
}

bool SummaryTable::record(size_t reason, const std::string& name, const std::string& detail, Clock::time_point now,
                          bool counted) {
  const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) {
    return r.reason == reason && r.detail == detail && r.name == name;
  });
  if (row != rows_.end()) return record(*row, now, counted);
  if (rows_.size() < named_rows_) {
    Row& added = rows_.emplace_back();
    added.reason = reason;
    added.name = name;
    added.detail = detail;
    return record(added, now, counted);
  }
  return record(others_[reason], now, counted);
}

bool SummaryTable::record(Row& row, Clock::time_point now, bool counted) {
  row.seen = true;
  // With a reprint of 10 s, a rearmed row last printed 4 s ago is only counted. It stays rearmed,
  // so its first event from 10 s on prints.
  const bool in_full = !row.shown && (!row.ever_shown || now - row.last_shown >= reprint_);
  if (in_full) {
    row.shown = true;
    row.ever_shown = true;
    row.last_shown = now;
  } else if (counted) {
    ++row.held;
  }
  return in_full;
}

void SummaryTable::take_held(const std::function<void(const Held&)>& each) {
  for (Row& row : rows_) {
    if (row.held == 0) continue;
    // The pointers lead into the row itself, so the callback copies what it wants to keep.
    each(Held{row.reason, &row.name, &row.detail, row.held});
    row.held = 0;
  }
  for (Row& row : others_) {
    if (row.held == 0) continue;
    each(Held{row.reason, nullptr, nullptr, row.held});
    row.held = 0;
  }
}

void SummaryTable::rearm() {
  for (Row& row : rows_) row.shown = false;
  for (Row& row : others_) row.shown = false;
}

void SummaryTable::new_period() {
  // A named row that stays keeps its shown flag; only rearm() clears that.
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [](const Row& row) { return !row.seen; }), rows_.end());
  for (Row& row : rows_) row.seen = false;
  for (Row& row : others_) row.shown = false;
}
