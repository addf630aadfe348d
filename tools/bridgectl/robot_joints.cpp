/*
 * Turns one joint argument of robot-command, such as Joint_1:mode=current,current=2, into a typed
 * joint command, or says what is wrong with it. Fields are set through the message's member table,
 * and the table of modes then decides which of them may go together. The help text is built from
 * that same mode table.
 */
#include "robot_joints.h"

#include <algorithm>
#include <set>
#include <vector>

#include "message_text.h"

namespace bridgectl {

namespace {

struct Mode {
  std::string name;
  std::vector<std::string> fields;  // the values this mode sends
};

// A mode added here reaches the check, the error messages and the help at once. Its field names
// must be members of RobotJointCommand, or set_request_field refuses them first.
const std::vector<Mode>& modes() {
  static const std::vector<Mode> table = {
      {"position", {"position", "velocity_ff", "current_ff"}},
      {"current", {"current"}},
  };
  return table;
}

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

std::string listed(const std::vector<std::string>& names, const std::string& separator) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : separator) + name;
  return text;
}

std::vector<std::string> mode_names() {
  std::vector<std::string> names;
  for (const Mode& mode : modes()) names.push_back(mode.name);
  return names;
}

}  // namespace

// Returns an empty string on success, otherwise the message for the user. `joint` is reset once a
// joint name is found and filled item by item, so after an error it may hold part of the input.
std::string parse_robot_joint(const std::string& text, Talvex::RobotJointCommand& joint) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    return "expected <joint>:mode=<mode>,<field>=<value>,..., got " + in_quotes(text);
  }
  joint = Talvex::RobotJointCommand{};
  joint.target = text.substr(0, colon);
  const std::string& name = joint.target;
  std::set<std::string> given;
  // Each pass takes the text up to the next comma, and the last pass takes the rest. In
  // Joint_1:mode=current,current=2 the items begin at 8 and 21. An empty item, as after a trailing
  // comma, has no equals sign and is refused.
  for (size_t begin = colon + 1;;) {
    const size_t comma = text.find(',', begin);
    const std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const size_t equals = item.find('=');
    if (equals == std::string::npos) return "expected field=value for " + name + ", got " + in_quotes(item);
    const std::string field = item.substr(0, equals);
    const std::string value = item.substr(equals + 1);
    // Refused even when both values are the same.
    if (!given.insert(field).second) return "field " + field + " given twice for " + name;
    switch (set_request_field(joint, field, value)) {
      case FieldResult::ok:
        break;
      case FieldResult::unknown_field: {
        std::vector<std::string> fields;
        // The target is missing from this list and is itself refused as unknown, because it comes
        // from the text before the colon.
        for (const FieldInfo& info : request_fields<Talvex::RobotJointCommand>()) fields.push_back(info.name);
        return "unknown field " + in_quotes(field) + " for " + name + " (" + listed(fields, ", ") + ")";
      }
      case FieldResult::bad_value:
        // Finds the type to name in the message. bad_value comes only for a member that this list
        // holds too.
        for (const FieldInfo& info : request_fields<Talvex::RobotJointCommand>()) {
          if (info.name == field) return "bad value " + in_quotes(value) + " for field " + field + " of " + name + " (" + info.type + ")";
        }
        break;
    }
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // Checked after the loop, so the mode may stand anywhere among the fields.
  if (given.count("mode") == 0) {
    return "missing mode for " + name + " (mode=" + listed(mode_names(), " or mode=") + ")";
  }
  const auto mode = std::find_if(modes().begin(), modes().end(), [&joint](const Mode& m) { return m.name == joint.mode; });
  if (mode == modes().end()) {
    return "bad mode " + in_quotes(joint.mode) + " for " + name + " (" + listed(mode_names(), " or ") + ")";
  }
  // With mode=current,position=1 the field position is refused. Fields of the mode that were not
  // given are no error.
  for (const std::string& field : given) {
    if (field != "mode" && std::find(mode->fields.begin(), mode->fields.end(), field) == mode->fields.end()) {
      return "field " + field + " does not apply to mode " + mode->name + " (" + name + ": " +
             listed(mode->fields, ", ") + ")";
    }
  }
  return "";
}

std::string robot_joint_help() {
  std::string text = "Joints of robot-command: <joint>:mode=<mode>,<field>=<value>,... with the mode and only\nits values (float; those not given are 0):\n";
  size_t width = 0;
  for (const Mode& mode : modes()) width = std::max(width, mode.name.size());
  for (const Mode& mode : modes()) {
    // Pads to the longest name plus two: position gets 2 spaces and current 3, so the lists line
    // up.
    text += "  mode=" + mode.name + std::string(width + 2 - mode.name.size(), ' ') + listed(mode.fields, ", ") + "\n";
  }
  return text;
}

}  // namespace bridgectl
