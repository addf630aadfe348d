#pragma once
// What a configuration check finds: each problem printed at once as one line that
// names the member, as "devices/Joint_1/ip" or "workers/2/protocol".

#include <json/json.h>

#include <optional>
#include <string>
#include <utility>

class ConfigProblems {
 public:
  explicit ConfigProblems(std::string path) : path_(std::move(path)) {}

  // The member's JSON kind cannot be read as start-up reads it.
  void wrong_type(const std::string& member);
  // The same, with what was expected and what was found.
  void wrong_type(const std::string& member, const std::string& why);
  // A member that start-up needs is absent.
  void missing(const std::string& member);
  // The member reads, but start-up would refuse the value or could not use it.
  void wrong_value(const std::string& member, const std::string& why);
  // The file cannot be read or is not one complete JSON object.
  void unreadable(const std::string& why);
  // A member that nothing reads; `nearest`, when not empty, the known member it is
  // most likely a typo of. Start-up logs it and runs on; the check refuses it.
  void unknown(const std::string& member, const std::string& nearest);
  // A member given twice in one object, at these lines: the reader keeps the last.
  void given_twice(const std::string& member, int first_line, int second_line);

  // Not a problem of this check, but one a run in another mode would have: printed,
  // not counted.
  void warning(const std::string& member, const std::string& why);

  int count() const { return count_; }

 private:
  std::string path_;
  int count_ = 0;
};

// Prints the one-line report of a configuration member whose JSON kind is wrong.
void report_wrong_config_member(const std::string& member, const std::string& path);

// The value as it is written in the configuration, for a problem's explanation.
std::string json_quoted(const std::string& text);

// How the check and start-up alike read an integer member: a JSON number without a
// fraction, or a text of decimal digits alone ("2333"), from `min` to `max`. A boolean,
// null, a fraction and any other text are refused, never read as 0, 1 or their leading
// digits. `what` names the value in the refusal, as "a port".
struct WholeNumberRule {
  const char* what;
  long long min;
  long long max;
};

// The value read by the rule, or nothing with why not, as
// "true is not a port (a whole number from 1 to 65535)"; `wrong_kind` for an array or
// an object, which no rule reads, with why as "expected a port (...), found an array [1]".
struct WholeNumberReading {
  std::optional<long long> value;
  bool wrong_kind = false;
  std::string why;
};
WholeNumberReading read_whole_number(const Json::Value& value, const WholeNumberRule& rule);

// The same, reported as the problem of `member`.
std::optional<long long> read_whole_number(const Json::Value& value, const WholeNumberRule& rule,
                                           const std::string& member, ConfigProblems& problems);
