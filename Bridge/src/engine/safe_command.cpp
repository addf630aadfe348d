/*
 * Checks and reads a worker's watchdog entry, and turns the chosen safe command into request bytes
 * and its reply back into a status. One constant table drives all of it: the check, the reader and
 * the encoder look up the same row, so a command's name, value rule, document and reply reading
 * stay together. The check has to pass before the entry is read, because the reader dereferences
 * its results without testing them. Commands that are set-points have no document or reply reading
 * here. Nothing is kept between calls except one constant writer per request kind.
 */
#include "engine/safe_command.h"

#include "base/config_problems.h"
#include "base/json.h"
#include "engine/fixed_documents.h"
#include "engine/kind_reply.h"
#include "engine/workers.h"

#include <iterator>
#include <limits>

namespace {

// The check and the reader use the same rule, so a time-out that passed the first cannot fail in
// the second.
constexpr WholeNumberRule kWatchdogTimeout{"a watchdog time-out in milliseconds", 1, 60000};
constexpr WholeNumberRule kControlWord{"a control word", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()};
constexpr WholeNumberRule kModeOfOperation{"a mode of operation", std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()};

// A safe command that is a request kind of its own: its document with the configured
// value, as that kind's workers write it.
template <class Mapping, class Request, std::int32_t Request::*Member>
std::string value_request(std::int32_t value) {
  // Built on the first call for each request kind and then reused; the instantiations do not share
  // it.
  static const FixedRequestWriter<Mapping, Request> writer;
  Request request;
  request.*Member = value;
  return writer.write(request);
}

// Its reply read as that kind's workers read it; why it is refused, or nullptr. The
// kind's reply carries a status alone.
template <class Mapping>
const char* value_reply(const std::string& target, const std::string& bytes, std::string& status) {
  typename Mapping::Request::type request;
  // Only the target is filled in: the value that was sent is not known here, so the reading cannot
  // compare the reply with it.
  request.target = target;
  typename Mapping::Response::type response;
  const char* refused = read_kind_reply(request, bytes, Mapping::reply_fields, response);
  // Copied on a refusal too, so the caller gets whatever status the reading left in the response.
  status = response.status;
  return refused;
}

// The safe commands the watchdog may send, one row each.
struct SafeCommandRow {
  // Serves as the value of "safe_command", as the key of the command's own value and as the start
  // of the settings' text, so renaming it changes the configuration format.
  const char* name;
  SafeCommand command;
  // Of a request kind of its own (none for a set-point): the rule of its value, which the
  // watchdog's member of the command's name gives, its document and its reply's reading.
  const WholeNumberRule* value_rule;
  std::string (*request)(std::int32_t value);
  const char* (*reply)(const std::string& target, const std::string& bytes, std::string& status);
};
// A row with a value rule needs both functions as well: the rule decides whether a value is read,
// the functions whether a request and a reply exist.
constexpr SafeCommandRow kSafeCommands[] = {
    {"hold_position", SafeCommand::HoldPosition, nullptr, nullptr, nullptr},
    {"zero_current", SafeCommand::ZeroCurrent, nullptr, nullptr, nullptr},
    {"control_word", SafeCommand::ControlWord, &kControlWord,
     value_request<worker_mapping::MotorControl, Talvex::MotorControlRequest,
                   &Talvex::MotorControlRequest::control_word>,
     value_reply<worker_mapping::MotorControl>},
    {"mode_of_operation", SafeCommand::OperationMode, &kModeOfOperation,
     value_request<worker_mapping::OperationMode, Talvex::OperationModeRequest,
                   &Talvex::OperationModeRequest::mode_of_operation>,
     value_reply<worker_mapping::OperationMode>},
};

// The names as a refusal lists them: "hold_position", ... or "mode_of_operation".
std::string safe_command_choice() {
  std::string choice;
  const size_t count = std::size(kSafeCommands);
  for (size_t i = 0; i < count; ++i) {
    // With four rows the separators are ", ", ", " and " or ": the last name is the one where i +
    // 1 equals the count.
    if (i > 0) choice += i + 1 == count ? " or " : ", ";
    choice += json_quoted(kSafeCommands[i].name);
  }
  return choice;
}

const SafeCommandRow* safe_command_row(const Json::Value& value) {
  if (!value.isString()) return nullptr;
  for (const SafeCommandRow& row : kSafeCommands) {
    if (value.asString() == row.name) return &row;
  }
  return nullptr;
}

// A command without a row falls back to the first one, hold_position, which has neither a request
// nor a reply reading.
const SafeCommandRow& row_of(SafeCommand command) {
  for (const SafeCommandRow& row : kSafeCommands) {
    if (row.command == command) return row;
  }
  return kSafeCommands[0];
}

}  // namespace

std::optional<WatchdogProblem> watchdog_problem(const Json::Value& entry) {
  const Json::Value& watchdog = entry["watchdog"];
  // An absent member reads as null and is reported here as a wrong type, so whether the entry has
  // a watchdog at all is for the caller to ask first.
  if (!watchdog.isObject()) {
    return WatchdogProblem{WatchdogProblem::WrongType, "watchdog",
                           "expected an object with \"timeout_ms\" and \"safe_command\""};
  }
  const Json::Value& timeout = watchdog["timeout_ms"];
  if (timeout.isNull()) return WatchdogProblem{WatchdogProblem::Missing, "watchdog/timeout_ms", ""};
  const WholeNumberReading reading = read_whole_number(timeout, kWatchdogTimeout);
  if (reading.wrong_kind) return WatchdogProblem{WatchdogProblem::WrongType, "watchdog/timeout_ms", reading.why};
  if (!reading.value) return WatchdogProblem{WatchdogProblem::WrongValue, "watchdog/timeout_ms", reading.why};
  const Json::Value& safe = watchdog["safe_command"];
  if (safe.isNull()) return WatchdogProblem{WatchdogProblem::Missing, "watchdog/safe_command", ""};
  const SafeCommandRow* chosen = safe_command_row(safe);
  // A "safe_command" that is not a string also ends here, as a wrong value.
  if (chosen == nullptr) {
    return WatchdogProblem{WatchdogProblem::WrongValue, "watchdog/safe_command",
                           Json::write_compact(safe) + " is " + safe_command_choice()};
  }
  // The chosen command's value is required; another command's would be ignored.
  for (const SafeCommandRow& row : kSafeCommands) {
    if (row.value_rule == nullptr) continue;
    const Json::Value& value = watchdog[row.name];
    const std::string member = std::string("watchdog/") + row.name;
    // Compares addresses, which works because the lookup returns a pointer into this same table
    // and not a copy.
    if (&row != chosen) {
      // Asks for presence, not for a value: "control_word": null beside "hold_position" is refused
      // too.
      if (watchdog.isMember(row.name)) {
        return WatchdogProblem{WatchdogProblem::WrongValue, member,
                               std::string("it is read only with \"safe_command\": ") + json_quoted(row.name) +
                                   ": remove it, or choose that safe command"};
      }
      continue;
    }
    if (value.isNull()) return WatchdogProblem{WatchdogProblem::Missing, member, ""};
    const WholeNumberReading reading = read_whole_number(value, *row.value_rule);
    if (reading.wrong_kind) return WatchdogProblem{WatchdogProblem::WrongType, member, reading.why};
    if (!reading.value) return WatchdogProblem{WatchdogProblem::WrongValue, member, reading.why};
  }
  return std::nullopt;
}

// Requires an entry for which watchdog_problem returned nothing; otherwise the optionals and the
// row pointer dereferenced below may be empty.
WatchdogSettings read_watchdog(const Json::Value& entry) {
  const Json::Value& watchdog = entry["watchdog"];
  WatchdogSettings settings;
  settings.timeout = std::chrono::milliseconds(*read_whole_number(watchdog["timeout_ms"], kWatchdogTimeout).value);
  const SafeCommandRow& safe = *safe_command_row(watchdog["safe_command"]);
  settings.command = safe.command;
  settings.text = safe.name;
  if (safe.value_rule != nullptr) {
    // The cast loses nothing, since both value rules are bounded by the limits of a 32-bit
    // integer.
    settings.value = static_cast<std::int32_t>(*read_whole_number(watchdog[safe.name], *safe.value_rule).value);
    // For example, control_word with the value 6 gives the text "control_word 6", while
    // hold_position stays a bare name.
    settings.text += " " + std::to_string(settings.value);
  }
  return settings;
}

std::string safe_command_request(const WatchdogSettings& settings) {
  const SafeCommandRow& row = row_of(settings.command);
  // An empty string means the command has no document of its own and goes out as a set-point.
  return row.request != nullptr ? row.request(settings.value) : std::string();
}

bool has_own_reply(SafeCommand command) { return row_of(command).reply != nullptr; }

const char* read_safe_command_reply(SafeCommand command, const std::string& target, const std::string& bytes,
                                    std::string& status) {
  // Call only when has_own_reply is true for the command: a set-point's row holds a null pointer
  // here.
  return row_of(command).reply(target, bytes, status);
}
