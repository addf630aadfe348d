/*
 * Runs the whole-robot commands on one session typed for the robot's command and state messages.
 * run_robot opens the session, picks the command and arms the exit deadline while the session is
 * still alive. Echo and hz reuse the shared templates, with the topic standing in for a source,
 * while a command is answered only by a state that carries its own cycle number.
 */
#include "robot_commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "bus_session.h"
#include "commands.h"
#include "exit_deadline.h"
#include "message_text.h"
#include "stop_signal.h"

namespace bridgectl {

namespace {

using Session = BusSession<Talvex::RobotCommandPubSubType, Talvex::RobotStatePubSubType>;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTeardownGrace{3000};

// The whole topic is one source, and its rate of states is the worker's cycle rate.
auto whole_topic(const Invocation& invocation) {
  // Hands out a reference into `invocation`, which must therefore outlive the returned function.
  // Without the explicit return type each call would copy the string.
  return [&invocation](const Talvex::RobotState&) -> const std::string& { return invocation.topic; };
}

int echo(Session& session, const Invocation& invocation) {
  return run_echo(session, invocation, "state", whole_topic(invocation));
}

int hz(Session& session, const Invocation& invocation) {
  return run_hz(session, invocation, "state", whole_topic(invocation));
}

// The commanded joints that did not answer this cycle, with why: "Joint_2 (no answer)".
std::string unanswered(const Talvex::RobotState& state, const Invocation& invocation) {
  std::string text;
  for (const Talvex::RobotJointState& joint : state.joints) {
    const bool commanded = std::any_of(invocation.robot_joints.begin(), invocation.robot_joints.end(),
                                       [&joint](const Talvex::RobotJointCommand& c) { return c.target == joint.name; });
    // A joint that was not commanded is left out even when its status is not OK, since it has no
    // part in this command's outcome.
    if (commanded && joint.status != "OK") text += (text.empty() ? "" : ", ") + joint.name + " (" + joint.status + ")";
  }
  return text;
}

int command(Session& session, const Invocation& invocation) {
  // Taken once, before anything else, so all the waiting below draws on a single timeout.
  const auto deadline = Clock::now() + invocation.timeout;
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  Talvex::RobotCommand robot_command;
  robot_command.cycle = invocation.cycle;
  robot_command.joints.assign(invocation.robot_joints.begin(), invocation.robot_joints.end());

  // Only the state of this command's cycle answers it.
  const auto answered = detail::publish_until_answered(
      session, robot_command, deadline, [&invocation](const Talvex::RobotState& state) -> std::optional<int> {
        // An empty result means keep waiting. For a command with cycle 7, a state of cycle 6 is
        // passed over, and so is one of cycle 7 that is not marked as commanded.
        if (!state.commanded || state.cycle != invocation.cycle) return std::nullopt;
        // Printed before the verdict, so an incomplete state is shown as well, followed by the
        // joints to blame.
        detail::print_text(to_json_line(state) + "\n");
        if (state.complete) return kExitOk;
        detail::print_error("cycle " + std::to_string(invocation.cycle) + " incomplete: " +
                            unanswered(state, invocation));
        return kExitDeviceError;
      });
  // An answer counts even if a stop was requested meanwhile. Without one, the stop is checked
  // first, so that an interrupted wait is not reported as a silent worker.
  if (answered) return *answered;
  if (stop_requested()) return kExitInterrupted;
  detail::print_error("no state for cycle " + std::to_string(invocation.cycle) + " on " + invocation.topic + " " +
                      detail::within(invocation.timeout) +
                      detail::unmatched_reason(session.request_matched(), session.response_matched(),
                                               invocation.topic));
  return kExitNoResponse;
}

}  // namespace

std::vector<FieldInfo> robot_state_fields() { return response_fields<Talvex::RobotState>(); }

int run_robot(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) {
  const bool sends = invocation.command == Command::robot_command;
  // Stays the result when the command is not one of the robot ones.
  int status = kExitUsage;
  {
    // The inner block ends the session's life before the return but after the deadline is armed,
    // so a hanging deletion is covered.
    Session session(std::move(context), invocation.topic, sends);
    switch (invocation.command) {
      case Command::robot_echo:
        status = echo(session, invocation);
        break;
      case Command::robot_hz:
        status = hz(session, invocation);
        break;
      case Command::robot_command:
        status = command(session, invocation);
        break;
      default:
        break;
    }
    // The session and then the participant are deleted after this.
    arm_exit_deadline(status, kTeardownGrace);
  }
  return status;
}

}  // namespace bridgectl
