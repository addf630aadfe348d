/*
 * Turns findings about a configuration into log lines and a tally, and reads integer members by a
 * range rule. Each reporting method of ConfigProblems logs its line at once and, except for
 * warning(), raises count_, so the tally also holds the unknown members that are logged only as
 * warnings. Member names and the path pass through printable_text on the way out. The two-argument
 * read_whole_number decides without logging anything; the four-argument one hands its refusal to
 * wrong_type or wrong_value.
 */
#include "base/config_problems.h"

#include "base/log_event.h"
#include "base/printable_text.h"

#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

// Needs no ConfigProblems and so counts nothing: wrong_type(member) calls it and raises the tally
// itself.
void report_wrong_config_member(const std::string& member, const std::string& path) {
  log_event(LOG_ERR, nullptr, "Wrong type of member '%s' in config file: %s\n", printable_text(member).c_str(),
            printable_text(path).c_str());
}

void ConfigProblems::wrong_type(const std::string& member) {
  report_wrong_config_member(member, path_);
  ++count_;
}

// Unlike the member and the path, `why` is printed as it comes; read_whole_number has already
// quoted or escaped the configuration's text in it.
void ConfigProblems::wrong_type(const std::string& member, const std::string& why) {
  log_event(LOG_ERR, nullptr, "Wrong type of member '%s' in config file: %s: %s\n", printable_text(member).c_str(),
            printable_text(path_).c_str(), why.c_str());
  ++count_;
}

void ConfigProblems::missing(const std::string& member) {
  log_event(LOG_ERR, nullptr, "No member '%s' in config file: %s\n", printable_text(member).c_str(),
            printable_text(path_).c_str());
  ++count_;
}

void ConfigProblems::wrong_value(const std::string& member, const std::string& why) {
  log_event(LOG_ERR, nullptr, "Wrong value of member '%s' in config file: %s: %s\n", printable_text(member).c_str(),
            printable_text(path_).c_str(), why.c_str());
  ++count_;
}

void ConfigProblems::unreadable(const std::string& why) {
  log_event(LOG_ERR, nullptr, "Failed to load json file: %s: %s\n", printable_text(path_).c_str(), why.c_str());
  ++count_;
}

// An empty `nearest` leaves the hint empty, and the line then ends at "ignored".
void ConfigProblems::unknown(const std::string& member, const std::string& nearest) {
  const std::string hint = nearest.empty() ? "" : "; did you mean " + json_quoted(nearest) + "?";
  log_event(LOG_WARNING, nullptr, "Unknown member '%s' in config file: %s: ignored%s\n", printable_text(member).c_str(),
            printable_text(path_).c_str(), hint.c_str());
  ++count_;
}

void ConfigProblems::given_twice(const std::string& member, int first_line, int second_line) {
  log_event(LOG_ERR, nullptr,
            "Duplicate member '%s' in config file: %s: given at lines %d and %d, and only the last would be read: keep "
            "one\n",
            printable_text(member).c_str(), printable_text(path_).c_str(), first_line, second_line);
  ++count_;
}

void ConfigProblems::warning(const std::string& member, const std::string& why) {
  log_event(LOG_WARNING, nullptr, "Warning for member '%s' in config file: %s: %s\n", printable_text(member).c_str(),
            printable_text(path_).c_str(), why.c_str());
}

std::string json_quoted(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(text));
}

namespace {

// A wrongly typed value is shown up to this many characters.
constexpr std::size_t kMaxShownValue = 60;

// Longer texts of digits may not fit in a long long; no rule reaches that far.
constexpr std::size_t kMaxDigits = 18;

// Reads without looking at the range, which is the caller's part. A real without a fraction counts
// as whole, so 2333.0 gives 2333, and leading zeros in a text are harmless: "0080" gives 80. "-5",
// "+5" and " 5" are refused as texts, because each character must be a digit.
std::optional<long long> whole_number(const Json::Value& value) {
  if (value.isInt64()) return value.asInt64();
  // Beyond 2^63 the real's conversion would overflow.
  if (value.isDouble() && !value.isUInt64() && value.isIntegral()) return static_cast<long long>(value.asDouble());
  if (!value.isString()) return std::nullopt;
  const std::string text = value.asString();
  const bool digits = !text.empty() && text.size() <= kMaxDigits &&
                      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (!digits) return std::nullopt;
  // The checks above keep stoll from throwing: the text is not empty, and 18 digits stay below
  // 2^63, about 9.22e18.
  return std::stoll(text);
}

// A real as the shortest text that reads back as the same value: the six digits of the
// compact form would show a refused 115200.5 as 115200.0.
std::string shown_real(double value) {
  // Seventeen significant digits are enough to bring back any finite double, so the loop ends with
  // an exact text at the latest there. 115200.5 fails with six digits and is found with seven.
  constexpr int kMaxSignificantDigits = 17;
  char text[32];
  for (int digits = 1; digits <= kMaxSignificantDigits; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

}  // namespace

WholeNumberReading read_whole_number(const Json::Value& value, const WholeNumberRule& rule) {
  WholeNumberReading reading;
  const std::string wanted =
      std::string(rule.what) + " (a whole number from " + std::to_string(rule.min) + " to " + std::to_string(rule.max) + ")";
  // Arrays and objects are sorted out first, so that they are reported as a wrong type; whatever
  // fails below is a wrong value of a readable kind.
  if (value.isArray() || value.isObject()) {
    reading.wrong_kind = true;
    reading.why = "expected " + wanted + ", found " + (value.isArray() ? "an array " : "an object ") +
                  printable_text(Json::write_compact(value), kMaxShownValue);
    return reading;
  }
  const std::optional<long long> number = whole_number(value);
  if (number && *number >= rule.min && *number <= rule.max) {
    reading.value = number;
    return reading;
  }
  // The quotes tell a text from a number in the refusal: a text 80a is shown as "80a", while the
  // number 70000 stays bare, as in "70000 is not a port (a whole number from 1 to 65535)".
  const std::string shown = value.isString()                ? json_quoted(value.asString())
                            : value.type() == Json::realValue ? shown_real(value.asDouble())
                                                              : Json::write_compact(value);
  reading.why = shown + " is not " + wanted;
  return reading;
}

// An empty result means that exactly one problem has been counted here, so the caller need not
// report it again.
std::optional<long long> read_whole_number(const Json::Value& value, const WholeNumberRule& rule,
                                           const std::string& member, ConfigProblems& problems) {
  const WholeNumberReading reading = read_whole_number(value, rule);
  if (reading.wrong_kind) {
    problems.wrong_type(member, reading.why);
  } else if (!reading.value) {
    problems.wrong_value(member, reading.why);
  }
  return reading.value;
}
