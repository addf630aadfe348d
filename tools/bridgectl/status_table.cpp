/*
 * Lays a status out as text: a few summary lines, then one padded row per device. Both widths draw
 * on one table of columns, each with a header, a cell function and a mark for the wide table, so a
 * column is added in a single place. The narrow form also puts reasons between the finished rows
 * and cuts long lines as its last step; the wide form is not cut. Everything comes from the status
 * passed in, and ages are measured against its own time stamp, not this machine's clock.
 */
#include "status_table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bridgectl {

namespace {

// `format` must take exactly one double. Text beyond 31 characters is cut off by snprintf instead
// of running over the buffer.
std::string number(double value, const char* format = "%.1f") {
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// Hours run on past a day and fractions of a second are dropped: 90061000 ms is 90061 s and reads
// "25:01:01".
std::string uptime(std::uint64_t milliseconds) {
  const std::uint64_t seconds = milliseconds / 1000;
  char text[48];
  snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
           static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return text;
}

// Seconds since `time` at the status's own time stamp; "never" for none.
std::string ago(std::uint64_t time, std::uint64_t now) {
  if (time == 0) return "never";
  // Both times are in nanoseconds: 3000000000 seen at 5500000000 gives "2.5 s ago". A time later
  // than the stamp counts as 0, since the unsigned difference would otherwise wrap to a huge age.
  return number(static_cast<double>(now > time ? now - time : 0) / 1e9) + " s ago";
}

using Row = std::vector<std::string>;

// Columns padded to their widest cell, two blanks apart; the last one is not padded.
std::string render(const std::vector<Row>& rows) {
  std::vector<size_t> widths;
  for (const Row& row : rows) {
    // Grows to the longest row seen so far, with new columns starting at width 0, so rows may
    // differ in length.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // A cell of 4 in a column of 7 gets 5 blanks. Widths count bytes, not the characters a
      // terminal shows.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string bridge_line(const Talvex::BridgeStatus& s) {
  return "bridge " + s.host + "  " + s.version + "  " + s.state + "  " + s.level + "  up " + uptime(s.uptime_ms) +
         "  " + s.imu_mode + "  " + s.data_representation + "\n";
}

std::string recorder_line(const Talvex::BridgeStatus& s) {
  std::string text = "recorder " + s.recorder_state;
  // The counts are shown only with a file name, and the rolled and removed figures only when one
  // of them is above zero, which keeps the usual line short.
  if (!s.recorder_file.empty()) {
    text += "  " + s.recorder_file + "  " + std::to_string(s.recorder_written) + " written, " +
            std::to_string(s.recorder_lost) + " lost";
    if (s.recorder_rolled > 0 || s.recorder_removed > 0) {
      text += ", " + std::to_string(s.recorder_rolled) + " files rolled, " + std::to_string(s.recorder_removed) +
              " kept recordings removed";
    }
  }
  return text + "\n";
}

std::string period_line(const Talvex::BridgeStatus& s) {
  std::string text = "last " + number(s.period_ms / 1000.0) + " s:";
  if (s.unknown_requests_last_period > 0) {
    text += "  " + std::to_string(s.unknown_requests_last_period) + " requests for unknown devices";
  }
  return text + "\n";
}

// Whether a column is in both tables or only in the wide one.
enum class Width { Narrow, WideOnly };

using Device = Talvex::DeviceStatus;
using Bridge = Talvex::BridgeStatus;

// `cell` is a plain function pointer, so the lambdas in the table below cannot capture anything.
// What a cell needs from outside its device, such as the status's time stamp, comes through `s`.
struct Column {
  const char* header;
  std::string (*cell)(const Device& d, const Bridge& s);
  Width width;
};

// Every column of the device rows, in the order both tables show them.
const Column kColumns[] = {
    {"DEVICE", [](const Device& d, const Bridge&) { return d.name; }, Width::Narrow},
    {"TYPE", [](const Device& d, const Bridge&) { return d.type; }, Width::WideOnly},
    {"ADDRESS", [](const Device& d, const Bridge&) { return d.address; }, Width::WideOnly},
    {"LEVEL", [](const Device& d, const Bridge&) { return d.level; }, Width::Narrow},
    {"LINK", [](const Device& d, const Bridge&) { return d.connectivity; }, Width::Narrow},
    {"REQUESTS", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.requests); },
     Width::WideOnly},
    {"EXCHANGES", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.exchanges); },
     Width::Narrow},
    {"ANSWERS", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.answers); }, Width::Narrow},
    {"TIMEOUTS", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.timeouts); }, Width::Narrow},
    {"BAD", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.bad_replies); }, Width::Narrow},
    {"REPLACED", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.replaced); },
     Width::WideOnly},
    {"NOT_SENT", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.not_sent); },
     Width::WideOnly},
    {"REFUSED", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.refused); }, Width::WideOnly},
    {"EXTRA", [](const Device& d, const Bridge&) { return std::to_string(d.last_period.extra_datagrams); },
     Width::WideOnly},
    {"ASKED_HZ", [](const Device& d, const Bridge&) { return number(d.last_period.asked_hz); }, Width::WideOnly},
    {"PUBLISHED_HZ", [](const Device& d, const Bridge&) { return number(d.last_period.published_hz); },
     Width::WideOnly},
    {"MEDIAN_MS", [](const Device& d, const Bridge&) { return number(d.last_period.latency_median_ms, "%.3f"); },
     Width::Narrow},
    {"P99_MS", [](const Device& d, const Bridge&) { return number(d.last_period.latency_p99_ms, "%.3f"); },
     Width::Narrow},
    {"LAST_ANSWER", [](const Device& d, const Bridge& s) { return ago(d.last_answer_time, s.timestamp); },
     Width::Narrow},
    {"LINE", [](const Device& d, const Bridge&) { return d.line_state.empty() ? std::string("-") : d.line_state; },
     Width::WideOnly},
    {"FRAME_AGE_MS",
     [](const Device& d, const Bridge&) {
       // An age is shown only for a device that has a line state; a negative age shows as "-" as
       // well.
       return !d.line_state.empty() && d.frame_age_ms >= 0 ? number(d.frame_age_ms) : std::string("-");
     },
     Width::WideOnly},
    {"REASON", [](const Device& d, const Bridge&) { return d.reason.empty() ? std::string("-") : d.reason; },
     Width::WideOnly},
};

// The header and one row per device, of the columns the table's width takes.
std::vector<Row> device_rows(const Bridge& s, bool wide) {
  // Chosen once and used for the header and each row, so they agree in number and order. The
  // pointers stay valid because kColumns lasts as long as the program.
  std::vector<const Column*> columns;
  for (const Column& column : kColumns) {
    if (wide || column.width == Width::Narrow) columns.push_back(&column);
  }
  // The header row is there even when the status has no devices.
  std::vector<Row> rows(1);
  for (const Column* column : columns) rows.front().push_back(column->header);
  for (const Talvex::DeviceStatus& d : s.devices) {
    Row row;
    for (const Column* column : columns) row.push_back(column->cell(d, s));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string wide_table(const Talvex::BridgeStatus& s) {
  std::string text = bridge_line(s);
  text += "config " + s.config_path + "  sha256 " + s.config_sha256 + "\n";
  text += recorder_line(s);
  text += period_line(s);
  return text + render(device_rows(s, true));
}

// The figures a person looks at first; a device's reason on its own line below it.
// The type, address, IMU line and polling rates are in the wide table.
std::string narrow_table(const Talvex::BridgeStatus& s) {
  std::string text = bridge_line(s);
  // The hash on a line of its own, whole however long the path is.
  text += "config " + s.config_path + "\nsha256 " + s.config_sha256 + "\n";
  text += recorder_line(s);
  text += period_line(s);
  // The empty first entry stands for the header, so that reasons[row] belongs to line `row` of the
  // rendered table.
  std::vector<std::string> reasons = {""};
  for (const Talvex::DeviceStatus& d : s.devices) {
    const Talvex::DeviceActivity& a = d.last_period;
    // What did not become an exchange, and what a device sent unasked, below its row.
    std::string below = d.reason;
    // All figures are given as soon as one of the three is above zero: with 50 requests and 2 not
    // sent, "50 requests: 2 not sent, 0 refused, 0 extra datagrams", after "; " if the device has
    // a reason.
    if (a.not_sent > 0 || a.refused > 0 || a.extra_datagrams > 0) {
      below += std::string(below.empty() ? "" : "; ") + std::to_string(a.requests) + " requests: " +
               std::to_string(a.not_sent) + " not sent, " + std::to_string(a.refused) + " refused, " +
               std::to_string(a.extra_datagrams) + " extra datagrams";
    }
    // Added even when empty; leaving one out would shift the later reasons to the wrong devices.
    reasons.push_back(below);
  }
  // Rendered before the reasons go in, so a long reason does not widen a column.
  const std::string table = render(device_rows(s, false));
  size_t row = 0;
  for (size_t begin = 0; begin < table.size(); ++row) {
    // The 1 takes the line feed along with the row. render() ends each row with one, so the search
    // finds it.
    const size_t end = table.find('\n', begin) + 1;
    text += table.substr(begin, end - begin);
    if (!reasons[row].empty()) text += "  " + reasons[row] + "\n";
    begin = end;
  }
  return text;
}

// Lines longer than `columns` (a long host name, path or reason) end in "..." at it.
std::string clipped(const std::string& text, size_t columns) {
  std::string result;
  for (size_t begin = 0; begin < text.size();) {
    // `text` must end with a line feed, as the narrow table does. Without one, npos + 1 would set
    // `begin` back to 0 and the loop would not end.
    const size_t end = text.find('\n', begin);
    const std::string line = text.substr(begin, end - begin);
    // At 100 columns a line of 120 bytes keeps 97 and gets the three dots, while one of exactly
    // 100 stays whole. `columns` must be at least 3, or the subtraction wraps.
    result += (line.size() > columns ? line.substr(0, columns - 3) + "..." : line) + "\n";
    begin = end + 1;
  }
  return result;
}

}  // namespace

std::string status_table(const Talvex::BridgeStatus& status, bool wide) {
  return wide ? wide_table(status) : clipped(narrow_table(status), kNarrowColumns);
}

// Compares with the exact level text, and is false for a status without devices. run_status takes
// its exit status from this.
bool any_device_in_error(const Talvex::BridgeStatus& status) {
  return std::any_of(status.devices.begin(), status.devices.end(),
                     [](const Talvex::DeviceStatus& d) { return d.level == "ERROR"; });
}

}  // namespace bridgectl
