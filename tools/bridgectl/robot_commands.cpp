#include "robot_commands.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "bus_session.h"
#include "commands.h"
#include "exit_deadline.h"
#include "message_text.h"
#include "rate_meter.h"
#include "stop_signal.h"
#include "tally.h"

namespace bridgectl {

namespace {

using Session = BusSession<Talvex::RobotCommandPubSubType, Talvex::RobotStatePubSubType>;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTeardownGrace{3000};

int echo(Session& session, const Invocation& invocation) {
  const auto deadline =
      invocation.timeout.count() > 0 ? Clock::now() + invocation.timeout : Clock::time_point::max();
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  int received = 0;
  Tally tally;
  const auto done = [&] { return invocation.count > 0 && received >= invocation.count; };
  while (!done() && !stop_requested() && Clock::now() < deadline) {
    for (const auto& arrival : session.take(deadline)) {
      detail::print_text((invocation.response_fields.empty()
                              ? to_json_line(arrival.response)
                              : to_json_line(arrival.response, invocation.response_fields)) +
                         "\n");
      tally.add(invocation.topic, arrival.received);
      ++received;
      if (done()) break;
    }
  }
  if (done() || stop_requested() || (invocation.count == 0 && received > 0)) {
    std::fprintf(stderr, "bridgectl: summary: %s on %s\n", tally.total().c_str(), invocation.topic.c_str());
    return kExitOk;
  }
  detail::print_error((received == 0 ? std::string("no state")
                                     : std::to_string(received) + " of " + std::to_string(invocation.count) + " states") +
                      " on " + invocation.topic + " " + detail::within(invocation.timeout) +
                      (session.response_matched() ? std::string()
                                                  : " (nothing publishes " + invocation.topic + "/response on domain " +
                                                        std::to_string(invocation.domain) + ")"));
  return kExitNoResponse;
}

// The rate of states is the worker's cycle rate; the whole topic is one source.
int hz(Session& session, const Invocation& invocation) {
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  if (!session.wait_response_matched(Clock::now() + kDefaultMatchWait)) {
    if (stop_requested()) return kExitOk;
    detail::print_error("nothing publishes " + invocation.topic + "/response within " +
                        std::to_string(kDefaultMatchWait.count()) + " ms on domain " +
                        std::to_string(invocation.domain));
    return kExitNoResponse;
  }
  const auto start = Clock::now();
  RateMeter meter(invocation.window, start);
  Tally tally;
  auto next_report = start + std::chrono::seconds(1);
  for (int reports = 0; invocation.count == 0 || reports < invocation.count;) {
    for (const auto& arrival : session.take(next_report)) {
      meter.add(invocation.topic, arrival.received,
                static_cast<std::int64_t>(arrival.received_wall_ns - arrival.response.timestamp));
      tally.add(invocation.topic, arrival.received);
    }
    if (stop_requested()) break;
    if (Clock::now() < next_report) continue;
    const auto lines = meter.report(Clock::now());
    if (lines.empty()) detail::print_text("no states on " + invocation.topic + "\n");
    for (const std::string& line : lines) detail::print_text(line + "\n");
    ++reports;
    next_report += std::chrono::seconds(1);
  }
  const auto lines = tally.per_source();
  if (lines.empty()) detail::print_text("summary: no states on " + invocation.topic + "\n");
  for (const std::string& line : lines) detail::print_text("summary: " + line + "\n");
  return kExitOk;
}

// The commanded joints that did not answer this cycle, with why: "Joint_2 (no answer)".
std::string unanswered(const Talvex::RobotState& state, const Invocation& invocation) {
  std::string text;
  for (const Talvex::RobotJointState& joint : state.joints) {
    const bool commanded = std::any_of(invocation.robot_joints.begin(), invocation.robot_joints.end(),
                                       [&joint](const Talvex::RobotJointCommand& c) { return c.target == joint.name; });
    if (commanded && joint.status != "OK") text += (text.empty() ? "" : ", ") + joint.name + " (" + joint.status + ")";
  }
  return text;
}

int command(Session& session, const Invocation& invocation) {
  const auto deadline = Clock::now() + invocation.timeout;
  if (!session.ok()) return detail::endpoints_failed(session, invocation.topic);
  Talvex::RobotCommand robot_command;
  robot_command.cycle = invocation.cycle;
  robot_command.joints.assign(invocation.robot_joints.begin(), invocation.robot_joints.end());

  if (session.wait_matched(deadline)) {
    // Only the state of this command's cycle counts.
    session.take(Clock::now());
    while (!stop_requested() && Clock::now() < deadline) {
      session.publish(robot_command);
      const auto resend = std::min(deadline, Clock::now() + kRepublishPause);
      while (!stop_requested() && Clock::now() < resend) {
        for (const auto& arrival : session.take(resend)) {
          const Talvex::RobotState& state = arrival.response;
          if (!state.commanded || state.cycle != invocation.cycle) continue;
          detail::print_text(to_json_line(state) + "\n");
          if (state.complete) return kExitOk;
          detail::print_error("cycle " + std::to_string(invocation.cycle) + " incomplete: " +
                              unanswered(state, invocation));
          return kExitDeviceError;
        }
      }
    }
  }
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
  int status = kExitUsage;
  {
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
