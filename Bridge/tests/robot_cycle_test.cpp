// A control program's whole-robot cycle through the bridge process: one command sample
// sets sixteen devsim joints (127.16.9.x) at once, and one state sample answers it,
// with the IMU's newest frame when the worker names an IMU.
// Every joint marked "OK" in a state must carry the reply to that state's own
// set-point (devsim echoes the position it was sent), and a state that lacks a joint's
// answer must say so. Without commands the bridge polls and publishes on its rate.
#include "imusim_values.h"
#include "robot_test.h"
#include "status_watch.h"
#include "talvex_samples.h"

#include "dds/TalvexPubSubTypes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <regex>
#include <set>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

constexpr int kJoints = 16;

// What joint `joint` is commanded in cycle `cycle`: a value no other cycle or joint gets.
float commanded_position(std::uint64_t cycle, size_t joint) {
  return static_cast<float>(cycle) + 1000.0f * static_cast<float>(joint + 1);
}

// A position command to every one of `devices`, in their order.
RobotCommand position_command(const std::vector<SimDevice>& devices) {
  RobotCommand command;
  for (const SimDevice& device : devices) {
    RobotJointCommand joint;
    joint.target = device.name;
    joint.mode = "position";
    command.joints.push_back(joint);
  }
  return command;
}

// Makes `command` cycle `cycle`'s, with that cycle's set-points.
void set_cycle(RobotCommand& command, std::uint64_t cycle) {
  command.cycle = cycle;
  for (size_t joint = 0; joint < command.joints.size(); ++joint) {
    command.joints[joint].position = commanded_position(cycle, joint);
  }
}

// The cycle of the newest state that answers a command; 0 before the first.
std::uint64_t newest_commanded(const std::vector<RobotState>& states) {
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    if (it->commanded) return it->cycle;
  }
  return 0;
}

// The bridge's reader may not have met this participant's writer yet when the writer
// has met it: the first command is sent again until its state comes, at most five times.
bool first_command_answered(RobotClient& robot, const RobotCommand& command) {
  for (int sent = 0; sent < 5; ++sent) {
    if (!robot.publish(command)) return false;
    if (robot.wait_until(
            [&](const std::vector<RobotState>& states) { return newest_commanded(states) >= command.cycle; }, 2s)) {
      return true;
    }
  }
  return false;
}

class RobotCycle : public RobotTest {
 protected:
  RobotCycle() : RobotTest("robot_cycle") {}

  // One robot worker over `devices` (state_freq 0), and the bridge's status every 100 ms.
  Json::Value config_with_status(const std::vector<SimDevice>& devices) const {
    Json::Value workers(Json::arrayValue);
    workers.append(robot_worker(devices, 0));
    Json::Value c = config(devices, workers);
    c["bridge_status"]["period_ms"] = 100;
    return c;
  }

  // The counts the worker prints when it stops.
  static bool stop_counts(const std::vector<std::string>& lines, long& complete, long& incomplete) {
    const std::regex pattern(R"(Worker RobotCycleWorker: (\d+) cycles complete, (\d+) incomplete, .*)");
    for (const std::string& line : lines) {
      std::smatch match;
      if (!std::regex_match(line, match, pattern)) continue;
      complete = std::stol(match[1]);
      incomplete = std::stol(match[2]);
      return true;
    }
    return false;
  }
};

TEST_F(RobotCycle, EveryStateAnswersItsOwnCommandAndSaysWhatIsMissing) {
  constexpr std::uint64_t kCycles = 500;
  constexpr std::uint64_t kBurst = 100;
  const std::vector<SimDevice> devices = numbered_motors(kJoints, "127.16.9.");
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(robot_worker(devices, 20));
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);
  auto robot = client<RobotCommandPubSubType, RobotStatePubSubType>("robot");

  // Before any command: polled states, every joint read by that round's poll.
  ASSERT_TRUE(robot->wait_until(
      [](const std::vector<RobotState>& states) {
        return std::any_of(states.begin(), states.end(),
                           [](const RobotState& s) { return !s.commanded && s.complete; });
      },
      20s));
  for (const RobotState& state : robot->responses()) {
    ASSERT_FALSE(state.commanded);
    ASSERT_EQ(state.joints.size(), static_cast<size_t>(kJoints));
    for (const RobotJointState& joint : state.joints) {
      if (joint.status == "OK") {
        EXPECT_EQ(joint.command_cycle, 0u) << joint.name;
      }
    }
  }

  RobotCommand command = position_command(devices);
  for (std::uint64_t cycle = 1; cycle <= kCycles; ++cycle) {
    set_cycle(command, cycle);
    if (cycle == 1) {
      ASSERT_TRUE(first_command_answered(*robot, command));
      continue;
    }
    ASSERT_TRUE(robot->publish(command));
    // Until the last hundred, the next command once this one's state is in, as a
    // controller reads its state before it commands again (a cycle whose exchanges miss
    // their time-out on a loaded machine is published incomplete long before the
    // bound). The last hundred come at once: set-points replaced before they are sent,
    // and cycles whose exchanges overlap.
    if (cycle <= kCycles - kBurst) {
      robot->wait_until(
          [cycle](const std::vector<RobotState>& states) { return newest_commanded(states) >= cycle; }, 2s);
    }
  }
  ASSERT_TRUE(robot->wait_until(
      [](const std::vector<RobotState>& states) { return newest_commanded(states) == kCycles; },
      5s));

  std::set<std::uint64_t> seen;
  std::uint64_t previous = 0;
  long complete = 0;
  long incomplete = 0;
  for (const RobotState& state : robot->responses()) {
    if (!state.commanded) continue;
    SCOPED_TRACE("cycle " + std::to_string(state.cycle));
    // In cycle order, one per cycle; the first may be answered once for each time it was sent.
    EXPECT_TRUE(state.cycle > previous || state.cycle == 1) << "after cycle " << previous;
    previous = state.cycle;
    seen.insert(state.cycle);
    ASSERT_EQ(state.joints.size(), static_cast<size_t>(kJoints));
    bool all_ok = true;
    for (size_t joint = 0; joint < state.joints.size(); ++joint) {
      const RobotJointState& answer = state.joints[joint];
      EXPECT_EQ(answer.name, devices[joint].name);
      EXPECT_LE(answer.timestamp, state.timestamp) << answer.name;
      if (answer.status == "OK") {
        EXPECT_EQ(answer.command_cycle, state.cycle) << answer.name;
        EXPECT_EQ(answer.position, commanded_position(state.cycle, joint)) << answer.name;
        EXPECT_GT(answer.timestamp, 0u) << answer.name;
      } else {
        all_ok = false;
        // The newest good answer, which is never this cycle's.
        EXPECT_NE(answer.command_cycle, state.cycle) << answer.name;
        if (answer.command_cycle != 0) {
          EXPECT_EQ(answer.position, commanded_position(answer.command_cycle, joint)) << answer.name;
        }
      }
    }
    EXPECT_EQ(state.complete, all_ok);
    ++(state.complete ? complete : incomplete);
  }
  // On a loaded machine some exchanges miss their time-out; most paced cycles get through whole.
  EXPECT_GT(complete, static_cast<long>(kCycles - kBurst) / 2);
  EXPECT_GE(seen.size(), (kCycles - kBurst) / 2);

  EXPECT_EQ(stop_process(*bridge), 0);
  long printed_complete = -1;
  long printed_incomplete = -1;
  ASSERT_TRUE(stop_counts(bridge->lines(), printed_complete, printed_incomplete));
  // The counts cover the polled rounds as well.
  EXPECT_GE(printed_complete, complete);
  EXPECT_GE(printed_incomplete, incomplete);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  const auto counts = devsim_counts(devsim->lines());
  for (const SimDevice& device : devices) {
    ASSERT_EQ(counts.count(device.name), 1u) << device.name;
    // One set-point per paced cycle, beside the polls made before the commands and after.
    EXPECT_GE(counts.at(device.name).requests, static_cast<long>(kCycles - kBurst)) << device.name;
  }
}

// Without commands, a state a round from the polls, in each protocol; a command then
// still goes out as a Json set-point and is answered from its reply.
TEST_F(RobotCycle, PollsInItsProtocolWhileNoCommandFlows) {
  for (const char* protocol : {"Json", "FastBinary"}) {
    SCOPED_TRACE(protocol);
    const std::vector<SimDevice> devices = numbered_motors(4, "127.16.10.");
    auto devsim = start_devsim(devices);
    Json::Value workers(Json::arrayValue);
    workers.append(robot_worker(devices, 50));
    workers[0]["protocol"] = protocol;
    workers[0]["topic"] = std::string("robot_") + protocol;
    auto bridge = start_bridge(config(devices, workers), folder_);
    ASSERT_TRUE(bridge);
    auto robot = client<RobotCommandPubSubType, RobotStatePubSubType>(std::string("robot_") + protocol);
    const auto complete_rounds = [](const std::vector<RobotState>& states) {
      return std::count_if(states.begin(), states.end(), [](const RobotState& s) { return s.complete; });
    };
    ASSERT_TRUE(robot->wait_until([&](const std::vector<RobotState>& states) { return complete_rounds(states) >= 3; },
                                  20s));
    std::uint64_t previous = 0;
    for (const RobotState& state : robot->responses()) {
      EXPECT_FALSE(state.commanded);
      EXPECT_GT(state.cycle, previous);
      previous = state.cycle;
      if (!state.complete) continue;
      for (const RobotJointState& joint : state.joints) {
        EXPECT_EQ(joint.status, "OK") << joint.name;
        EXPECT_EQ(joint.command_cycle, 0u) << joint.name;
        EXPECT_GT(joint.timestamp, 0u) << joint.name;
        EXPECT_LE(joint.timestamp, state.timestamp) << joint.name;
      }
    }

    RobotCommand command;
    command.cycle = 1;
    for (size_t joint = 0; joint < devices.size(); ++joint) {
      RobotJointCommand set_point;
      set_point.target = devices[joint].name;
      set_point.mode = "position";
      set_point.position = commanded_position(1, joint);
      command.joints.push_back(set_point);
    }
    ASSERT_TRUE(first_command_answered(*robot, command));
    for (const RobotState& state : robot->responses()) {
      if (!state.commanded) continue;
      for (size_t joint = 0; joint < state.joints.size(); ++joint) {
        if (state.joints[joint].status != "OK") continue;
        EXPECT_EQ(state.joints[joint].command_cycle, 1u);
        EXPECT_EQ(state.joints[joint].position, commanded_position(1, joint));
      }
    }
    EXPECT_EQ(stop_process(*bridge), 0);
    EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  }
}

// A joint that never answers makes every cycle incomplete: its entry says so and has no
// time, while the others answer their own set-points; the status counts the cycles.
TEST_F(RobotCycle, AJointThatDoesNotAnswerIsFlaggedInEveryState) {
  constexpr std::uint64_t kCycles = 20;
  const std::vector<SimDevice> played = numbered_motors(3, "127.16.11.");
  std::vector<SimDevice> devices = played;
  devices.push_back({"Silent", "MotorV2", "127.16.11.99"});
  auto devsim = start_devsim(played);
  auto bridge = start_bridge(config_with_status(devices), folder_);
  ASSERT_TRUE(bridge);
  StatusWatch watch(context_, prefix_ + "bridge_status");
  auto robot = client<RobotCommandPubSubType, RobotStatePubSubType>("robot");

  RobotCommand command = position_command(devices);
  for (std::uint64_t cycle = 1; cycle <= kCycles; ++cycle) {
    set_cycle(command, cycle);
    if (cycle == 1) {
      ASSERT_TRUE(first_command_answered(*robot, command));
    } else {
      ASSERT_TRUE(robot->publish(command));
      ASSERT_TRUE(robot->wait_until(
          [cycle](const std::vector<RobotState>& states) { return newest_commanded(states) >= cycle; }, 5s));
    }
  }
  // The first cycle may have been answered twice, once for each time it was sent.
  const std::vector<RobotState> states = robot->responses();
  ASSERT_GE(states.size(), kCycles);
  for (const RobotState& state : states) {
    SCOPED_TRACE("cycle " + std::to_string(state.cycle));
    EXPECT_FALSE(state.complete);
    const RobotJointState& silent = state.joints.back();
    EXPECT_EQ(silent.name, "Silent");
    EXPECT_NE(silent.status, "OK");
    EXPECT_EQ(silent.timestamp, 0u);
    EXPECT_EQ(silent.command_cycle, 0u);
    for (size_t joint = 0; joint + 1 < state.joints.size(); ++joint) {
      if (state.joints[joint].status != "OK") continue;
      EXPECT_EQ(state.joints[joint].command_cycle, state.cycle);
      EXPECT_EQ(state.joints[joint].position, commanded_position(state.cycle, joint));
    }
  }
  // The status on the bus counts them too, under the worker's topic.
  const auto status = watch.wait_for(
      [&](const BridgeStatus& s) {
        return s.robot_cycles.size() == 1 && s.robot_cycles[0].cycles_incomplete >= states.size();
      },
      20s);
  ASSERT_TRUE(status);
  const WorkerCycles& cycles = status->robot_cycles[0];
  EXPECT_EQ(cycles.worker, "RobotCycleWorker");
  EXPECT_EQ(cycles.topic, prefix_ + "robot");
  EXPECT_EQ(cycles.cycles_complete, 0u);
  EXPECT_EQ(cycles.cycles_incomplete, states.size());
  EXPECT_EQ(stop_process(*bridge), 0);
  long complete = -1;
  long incomplete = -1;
  ASSERT_TRUE(stop_counts(bridge->lines(), complete, incomplete));
  EXPECT_EQ(complete, 0);
  EXPECT_EQ(incomplete, static_cast<long>(states.size()));
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
}

// A command the worker cannot serve whole is refused whole, before any joint is set:
// counted in the status, and logged for the first and then every power of two.
TEST_F(RobotCycle, CommandsThatCannotBeServedAreRefusedAndCounted) {
  const std::vector<SimDevice> devices = numbered_motors(2, "127.16.12.");
  auto devsim = start_devsim(devices);
  auto bridge = start_bridge(config_with_status(devices), folder_);
  ASSERT_TRUE(bridge);
  StatusWatch watch(context_, prefix_ + "bridge_status");
  auto robot = client<RobotCommandPubSubType, RobotStatePubSubType>("robot");

  const auto joint = [](const std::string& target, const std::string& mode, float value) {
    RobotJointCommand set_point;
    set_point.target = target;
    set_point.mode = mode;
    set_point.position = value;
    return set_point;
  };
  RobotCommand good;
  good.cycle = 1;
  good.joints = {joint("Joint_1", "position", 1.5f), joint("Joint_2", "current", 0.0f)};
  ASSERT_TRUE(first_command_answered(*robot, good));

  struct Case {
    std::uint64_t cycle;
    std::vector<RobotJointCommand> joints;
    std::string why;
  };
  const Case cases[] = {
      {0, {joint("Joint_1", "position", 1.0f)}, "cycle 0 is no command cycle (0 marks a poll): count cycles from 1"},
      {2, {}, "it names no joint"},
      {3, {joint("Joint_1", "position", 1.0f), joint("Joint_9", "position", 1.0f)},
       "it names a joint that is not one of this worker's"},
      {4, {joint("Joint_1", "position", 1.0f), joint("Joint_1", "position", 2.0f)}, "it names a joint twice"},
      {5, {joint("Joint_1", "velocity", 1.0f)}, "a joint's mode is neither \"position\" nor \"current\""},
      {6, {joint("Joint_1", "position", std::numeric_limits<float>::infinity())},
       "a joint's set-point is not a finite number"},
  };
  for (const Case& c : cases) {
    RobotCommand command;
    command.cycle = c.cycle;
    command.joints.assign(c.joints.begin(), c.joints.end());
    ASSERT_TRUE(robot->publish(command));
  }
  const auto status = watch.wait_for(
      [&](const BridgeStatus& s) {
        return s.robot_cycles.size() == 1 && s.robot_cycles[0].commands_refused >= std::size(cases);
      },
      20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->robot_cycles[0].commands_refused, std::size(cases));
  // A good command after them is served, and no state answered any of them.
  good.cycle = 7;
  ASSERT_TRUE(robot->publish(good));
  ASSERT_TRUE(robot->wait_until([](const std::vector<RobotState>& states) { return newest_commanded(states) == 7; },
                                5s));
  for (const RobotState& state : robot->responses()) {
    EXPECT_TRUE(state.cycle == 1 || state.cycle == 7) << state.cycle;
  }
  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  // The refusals numbered 1, 2 and 4 are logged, each with its reason.
  size_t logged = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const size_t found = bridge->count_lines("Refused command of cycle " + std::to_string(cases[i].cycle) + " on " +
                                             prefix_ + "robot: " + cases[i].why + " (" + std::to_string(i + 1) +
                                             " refused so far)");
    EXPECT_EQ(found, (i + 1) == 1 || (i + 1) == 2 || (i + 1) == 4 ? 1u : 0u) << cases[i].why;
    logged += found;
  }
  EXPECT_EQ(logged, 3u);
}

}  // namespace

// The IMU's newest frame in the states: imusim streams on a pseudo-terminal, an
// IMUStateWorker polls it, and the robot worker copies what the polls took off the line.
// A state carries the frame only when the worker names the IMU and this run created it;
// the frame's time is its arrival, before the state's own.
TEST_F(RobotCycle, StatesCarryTheImusNewestFrameWithItsAge) {
  struct Case {
    const char* label;
    bool names_imu;
    std::vector<std::string> args;
    std::string line;  // a line the bridge prints at start-up; empty: none looked for
  };
  const Case cases[] = {
      {"named, use_imu", true, {"use_imu"}, ""},
      {"not named", false, {"use_imu"}, ""},
      {"named, no_imu", true, {},
       "Worker RobotCycleWorker: imu [IMU_1] is not created in this run (no use_imu): states carry no IMU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Imusim imusim = start_imusim({"--rate", "500"});
    ASSERT_FALSE(imusim.port.empty());
    const std::vector<SimDevice> devices = numbered_motors(2, "127.16.13.");
    auto devsim = start_devsim(devices);
    Json::Value workers(Json::arrayValue);
    workers.append(robot_worker(devices, 50));
    if (c.names_imu) workers[0]["imu"] = "IMU_1";
    workers.append(worker("IMUStateWorker", "imu_state", 50));
    Json::Value with_imu = config(devices, workers);
    Json::Value& imu = with_imu["devices"]["IMU_1"];
    imu["type"] = "IMU";
    imu["serial_port"] = imusim.port;
    imu["baud_rate"] = 921600;
    imu["sleep_microseconds"] = 1000;
    auto bridge = start_bridge(with_imu, folder_, c.args);
    ASSERT_TRUE(bridge);
    if (!c.line.empty()) {
      EXPECT_EQ(bridge->count_lines(c.line), 1u);
    }
    auto robot = client<RobotCommandPubSubType, RobotStatePubSubType>("robot");

    const bool carries = c.names_imu && !c.args.empty();
    const auto with_frame = [](const std::vector<RobotState>& states) {
      return std::count_if(states.begin(), states.end(), [](const RobotState& s) { return s.has_imu; });
    };
    if (carries) {
      ASSERT_TRUE(robot->wait_until([&](const std::vector<RobotState>& states) { return with_frame(states) >= 5; },
                                    20s));
    } else {
      ASSERT_TRUE(robot->wait_until([](const std::vector<RobotState>& states) { return states.size() >= 5; }, 20s));
    }
    std::uint64_t newest_arrival = 0;
    for (const RobotState& state : robot->responses()) {
      if (!state.has_imu) {
        EXPECT_TRUE(talvex_samples::equal(state.imu, RobotIMUState{})) << "an IMU part without a frame";
        continue;
      }
      EXPECT_TRUE(carries);
      EXPECT_EQ(state.imu.source, "IMU_1");
      expect_imusim_values(state.imu);
      EXPECT_GT(state.imu.arrival, 0u);
      EXPECT_LE(state.imu.arrival, state.timestamp);
      EXPECT_EQ(state.imu.age_ns, state.timestamp - state.imu.arrival);
      // A newer state never carries an older frame.
      EXPECT_GE(state.imu.arrival, newest_arrival);
      newest_arrival = state.imu.arrival;
    }
    EXPECT_EQ(stop_process(*bridge), 0);
    EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
    imusim.process->send_signal(SIGKILL);
    imusim.process->wait_exit(5s);
  }
}
