// The table of members in docs/configuration.md against the bridge's own table of the
// members it reads: the same rows, each with the same kind, default and description.
#include "engine/config_members.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// BRIDGE_SOURCE_DIR has to be a string literal macro, since it is joined to the rest at compile
// time. The path does not include docs/ relative to the working directory.
const char kDocPath[] = BRIDGE_SOURCE_DIR "/docs/configuration.md";
// Compared with a whole line, so even a changed space or a trailing carriage return in the doc's
// header means that no table is found.
const char kHeader[] = "| Where | Member | Kind | Default | Description |";

// Strips spaces only; a tab stays. Text of nothing but spaces returns early, because substr from
// npos would throw.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "| a | b |" gives a and b.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  // Dropping the first character avoids an empty first cell, so the line must not be empty.
  // Nothing follows the closing bar, so getline ends there without an extra cell; a bar inside a
  // description does split it and raises the count.
  std::istringstream in(line.substr(1));
  while (std::getline(in, cell, '|')) out.push_back(trimmed(cell));
  return out;
}

// Place and name together identify a row, so `request_freq` under two workers is two members. The
// backticks that read_table strips are put back for the messages.
std::string key(const DocumentedMember& row) { return row.where + " `" + row.name + "`"; }

std::string values(const DocumentedMember& row) {
  return row.value_kind + " | " + row.default_value + " | " + row.description;
}

// The rows of the doc's table of members, and a line for each row that is not one;
// false when the doc has no such table.
bool read_table(const std::string& doc, std::vector<DocumentedMember>& rows, std::vector<std::string>& problems) {
  std::istringstream in(doc);
  std::string line;
  while (std::getline(in, line) && line != kHeader) {
  }
  // The loop also ends when the text runs out; line is then empty or the doc's last line, and
  // neither equals the header.
  if (line != kHeader) return false;
  // The first line that does not start with a bar ends the table, so later tables in the doc are
  // not read.
  while (std::getline(in, line) && !line.empty() && line[0] == '|') {
    if (line.rfind("|---", 0) == 0) continue;
    const std::vector<std::string> row = cells(line);
    // A wrong number of cells becomes an empty name, which the next check rejects; that keeps
    // row[2] to row[4] below within bounds.
    const std::string& member = row.size() == 5 ? row[1] : std::string();
    // Three characters is the shortest quoted name: two backticks around one letter. A plain type
    // is rejected here, and differences then also reports `type` as absent from the doc.
    if (member.size() < 3 || member.front() != '`' || member.back() != '`') {
      problems.push_back("not a row of a member: " + line);
      continue;
    }
    rows.push_back({row[0], member.substr(1, member.size() - 2), row[2], row[3], row[4]});
  }
  return true;
}

// One line for each way the doc's table and the bridge's rows differ.
std::vector<std::string> differences(const std::vector<DocumentedMember>& known, const std::string& doc) {
  std::vector<DocumentedMember> documented;
  std::vector<std::string> problems;
  if (!read_table(doc, documented, problems)) return {std::string("no table of members: no line ") + kHeader};
  // Gives the first row with the same key, or null, and how many there are. The pointer refers
  // into the vector passed in, which must stay unchanged while it is used.
  auto find = [](const std::vector<DocumentedMember>& rows, const DocumentedMember& row) {
    size_t found = 0;
    const DocumentedMember* first = nullptr;
    for (const DocumentedMember& candidate : rows) {
      if (key(candidate) != key(row)) continue;
      if (found++ == 0) first = &candidate;
    }
    return std::make_pair(first, found);
  };
  for (const DocumentedMember& row : known) {
    const auto [in_doc, count] = find(documented, row);
    if (in_doc == nullptr) {
      problems.push_back("not in docs/configuration.md: " + key(row));
    } else if (values(*in_doc) != values(row)) {
      problems.push_back("differs from the bridge's row: " + key(row) + ": " + values(*in_doc) + " (the bridge: " +
                         values(row) + ")");
    }
    // Checked apart from the chain above, so a row can be reported both as differing and as
    // repeated. Only the first copy's values are compared.
    if (count > 1) problems.push_back("given " + std::to_string(count) + " times: " + key(row));
  }
  // The reverse direction; an unknown row that stands twice is reported twice.
  for (const DocumentedMember& row : documented) {
    if (find(known, row).first == nullptr) problems.push_back("not a member the bridge reads: " + key(row));
  }
  return problems;
}

// A file that cannot be opened gives an empty string, which both tests assert against.
std::string read_doc() {
  std::ifstream in(kDocPath);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Order counts when two joined lists are compared: malformed rows first, then the bridge's rows in
// their order, then unknown ones.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(ConfigMembersDoc, TheDocumentsTableHoldsEveryRowAndNoOther) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty()) << "cannot read " << kDocPath;
  const std::vector<DocumentedMember> known = documented_members();
  // With no known rows, a doc table without rows would pass.
  ASSERT_FALSE(known.empty());
  EXPECT_EQ(joined(differences(known, doc)), "");
}

struct EditCase {
  const char* what;
  const char* from;  // the first place of the doc that the edit changes
  const char* to;
  std::vector<std::string> expected;  // the differences it makes
};

// The same check on the doc edited, so that each kind of drift is seen to be caught.
TEST(ConfigMembersDoc, EveryKindOfDriftIsFound) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty()) << "cannot read " << kDocPath;
  // The edits quote the doc word for word, so rewording one of these rows there means changing its
  // case here too.
  const EditCase cases[] = {
      {"a row missing",
       "| device of type IMU | `sleep_microseconds` | integer | 0 | the pause after each of the five reads of an "
       "exchange that found no new frame |\n",
       "", {"not in docs/configuration.md: device of type IMU `sleep_microseconds`"}},
      {"a member the bridge does not read", "|---|---|---|---|---|\n",
       "|---|---|---|---|---|\n| worker PVCStateWorker | `request_frq` | integer | 0 | a typo |\n",
       {"not a member the bridge reads: worker PVCStateWorker `request_frq`"}},
      {"a member in the wrong place", "| worker IMUStateWorker | `request_freq` |", "| worker | `request_freq` |",
       {"not in docs/configuration.md: worker IMUStateWorker `request_freq`",
        "not a member the bridge reads: worker `request_freq`"}},
      {"another default", "| `protocol_json_port` | integer | 2333 |", "| `protocol_json_port` | integer | 2334 |",
       {"differs from the bridge's row: top level `protocol_json_port`: integer | 2334 | every motor driver's and "
        "encoder's UDP port for Json exchanges, 1 to 65535 (the bridge: integer | 2333 | every motor driver's and "
        "encoder's UDP port for Json exchanges, 1 to 65535)"}},
      {"a row given twice", "| device | `type` | text | required | MotorV2, Encoder or IMU |\n",
       "| device | `type` | text | required | MotorV2, Encoder or IMU |\n"
       "| device | `type` | text | required | MotorV2, Encoder or IMU |\n",
       {"given 2 times: device `type`"}},
      {"a row that is not one (and so the member it should be missing)", "| device | `type` |", "| device | type |",
       {"not a row of a member: | device | type | text | required | MotorV2, Encoder or IMU |",
        "not in docs/configuration.md: device `type`"}},
      {"no table", kHeader, "| Where | Member |",
       {"no table of members: no line | Where | Member | Kind | Default | Description |"}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits a fresh copy, so edits do not add up. A difference already in the doc would
    // still show up beside the expected ones.
    std::string edited = doc;
    const size_t at = edited.find(c.from);
    // A quote no longer in the doc ends the whole test here, and the cases after it do not run.
    ASSERT_NE(at, std::string::npos) << c.from;
    edited.replace(at, std::string(c.from).size(), c.to);
    EXPECT_EQ(joined(differences(documented_members(), edited)), joined(c.expected));
  }
}

}  // namespace
