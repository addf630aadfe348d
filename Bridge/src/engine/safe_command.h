#pragma once
// The command watchdog of a whole-robot worker entry: "watchdog": {"timeout_ms",
// "safe_command"} and, for a safe command that is a request kind of its own (a control
// word, a mode of operation), its value under the command's name. Read alike by the
// configuration check and by start-up; and what such a safe command sends and how its
// reply is read, as that kind's workers do.

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

enum class SafeCommand { HoldPosition, ZeroCurrent, ControlWord, OperationMode };

// What is wrong with an entry's "watchdog".
struct WatchdogProblem {
  enum { Missing, WrongType, WrongValue } kind;
  std::string member;  // under the entry
  std::string why;
};
// Nothing when the entry's "watchdog" (which must be there) can be read.
std::optional<WatchdogProblem> watchdog_problem(const Json::Value& entry);

struct WatchdogSettings {
  std::chrono::milliseconds timeout{0};
  SafeCommand command = SafeCommand::HoldPosition;
  std::int32_t value = 0;  // the control word or mode of operation it sends
  std::string text;        // as the log names it, with that value
};
// The settings of an entry whose "watchdog" has no problem.
WatchdogSettings read_watchdog(const Json::Value& entry);

// The document of a safe command that is a request kind of its own; empty for a set-point.
std::string safe_command_request(const WatchdogSettings& settings);
// Whether the command's reply is read by read_safe_command_reply: one of a request kind
// of its own, which carries a status alone.
bool has_own_reply(SafeCommand command);
// That reply of joint `target`: why it is refused, or nullptr; `status` is the reply's.
const char* read_safe_command_reply(SafeCommand command, const std::string& target, const std::string& bytes,
                                    std::string& status);
