#pragma once
// What a summary of repeated log lines counts: events by reason and name (a refused
// request's reason and target, a device's kind of failure and its name). The first
// event of a row is printed in full by the caller; later ones are counted until the
// caller takes the counts for its summary lines. Its owner rearms the rows when a
// streak ends, so that the next event prints in full again, at most once a reprint
// interval per row. The named rows are bounded: once they are taken, every other name
// is counted in one row per reason. Not locked: each summary holds its own lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class SummaryTable {
 public:
  using Clock = std::chrono::steady_clock;

  // A row's counted events, as take_held() hands them over; `name` and `detail` are
  // null for the other names of a reason.
  struct Held {
    size_t reason;
    const std::string* name;
    const std::string* detail;
    long count;
  };

  // `reasons` reasons, numbered from 0; `reprint` the least time between two events of
  // a row printed in full.
  SummaryTable(size_t reasons, size_t named_rows, Clock::duration reprint = Clock::duration::zero());

  // One event of `reason` for `name` (and `detail`, which tells rows of one name apart):
  // true when the caller is to print it in full; otherwise counted when `counted`.
  bool record(size_t reason, const std::string& name, const std::string& detail, Clock::time_point now,
              bool counted = true);
  // Hands over every row's counted events, the named rows in the order they were made,
  // then the other names of each reason, and clears the counts.
  void take_held(const std::function<void(const Held&)>& each);
  // Every row prints its next event in full again, the reprint interval allowing.
  void rearm();
  // Frees the named rows that met no event since the last call, and lets the other
  // names of each reason print one in full again.
  void new_period();
  size_t named_rows_in_use() const { return rows_.size(); }

 private:
  struct Row {
    size_t reason = 0;
    std::string name;
    std::string detail;
    long held = 0;
    bool seen = false;   // met an event since the last new_period()
    bool shown = false;  // printed one in full since it was made or rearmed
    bool ever_shown = false;
    Clock::time_point last_shown;
  };

  bool record(Row& row, Clock::time_point now, bool counted);

  const size_t named_rows_;
  const Clock::duration reprint_;
  std::vector<Row> rows_;
  std::vector<Row> others_;  // one per reason
};
