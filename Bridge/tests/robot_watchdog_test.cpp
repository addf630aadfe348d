// The whole-robot worker's command watchdog through the bridge process: a controller
// process commands four devsim joints (127.16.14.x) about 100 times a second and is
// killed with SIGKILL. devsim prints every request of the safe command's kind, so the
// test sees on the devices' side that each joint got the safe command, once, with the
// values of that kind; then it checks the bridge's log line and the trips on the status.
// Commands coming again end the trip; with the watchdog off, nothing is sent.
// Every participant, the test's, the bridge's and the controllers', is on UDP over the
// loopback interface only, since the controllers are killed.
#include "loopback_udp_bus.h"
#include "robot_test.h"
#include "status_watch.h"

#include "base/json.h"
#include "dds/TalvexPubSubTypes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

constexpr int kJoints = 4;
constexpr int kTimeoutMs = 100;
constexpr float kPosition = 0.75f;  // what the controller commands every joint
const std::string kShown = "devsim: request ";

LOOPBACK_UDP_BUS_FOR_EVERY_PARTICIPANT();

// A request devsim printed, by joint: its document.
bool shown_request(const std::string& line, std::string& joint, Json::Value& document) {
  if (line.rfind(kShown, 0) != 0) return false;
  const size_t space = line.find(' ', kShown.size());
  if (space == std::string::npos) return false;
  joint = line.substr(kShown.size(), space - kShown.size());
  document = Json::parse_string(line.substr(space + 1));
  return document.isObject();
}

constexpr int kSafeControlWord = 6;
constexpr int kSafeMode = -3;

// Each safe command: the value it is configured with, when it takes one; the protocol
// of the worker's polls (the safe command goes as Json whatever it is); its request's
// target, and what makes a request of that target the watchdog's (the controller's own
// position set-points carry feed-forward, and it sends no control word or mode).
struct SafeCase {
  const char* safe_command;
  std::optional<int> value;
  const char* protocol;
  const char* target;
  std::function<bool(const Json::Value&)> is_safe;

  // As the trip's line names it.
  std::string shown() const { return safe_command + (value ? " " + std::to_string(*value) : ""); }
};
const SafeCase kSafeCases[] = {
    {"hold_position", std::nullopt, "Json", "/position_control",
     [](const Json::Value& d) {
       return d["position"].asFloat() == kPosition && d["velocity_ff"].asFloat() == 0.0f &&
              d["current_ff"].asFloat() == 0.0f;
     }},
    {"zero_current", std::nullopt, "Json", "/current_control",
     [](const Json::Value& d) { return d["current"].asFloat() == 0.0f; }},
    {"control_word", kSafeControlWord, "FastBinary", "/control_word",
     [](const Json::Value& d) { return d["control_word"].isInt() && d["control_word"].asInt() == kSafeControlWord; }},
    {"mode_of_operation", kSafeMode, "Json", "/mode_of_operation",
     [](const Json::Value& d) { return d["mode_of_operation"].isInt() && d["mode_of_operation"].asInt() == kSafeMode; }},
};

class RobotWatchdog : public RobotTest {
 protected:
  RobotWatchdog() : RobotTest("robot_watchdog") {}

  void start(const SafeCase* safe, const char* shown_target) {
    devices_ = numbered_motors(kJoints, "127.16.14.");
    devsim_ = start_devsim(devices_, {"--show-requests", shown_target});
    Json::Value entry = robot_worker(devices_, 20);
    if (safe != nullptr) {
      entry["watchdog"]["timeout_ms"] = kTimeoutMs;
      entry["watchdog"]["safe_command"] = safe->safe_command;
      if (safe->value) entry["watchdog"][safe->safe_command] = *safe->value;
      entry["protocol"] = safe->protocol;
    }
    Json::Value workers(Json::arrayValue);
    workers.append(entry);
    Json::Value c = config(devices_, workers);
    c["bridge_status"]["period_ms"] = 100;
    bridge_ = start_bridge(c, folder_);
    ASSERT_TRUE(bridge_);
    watch_ = std::make_unique<StatusWatch>(context_, prefix_ + "bridge_status");
    robot_ = client<RobotCommandPubSubType, RobotStatePubSubType>("robot");
  }

  // A controller process whose commands the bridge has answered.
  std::unique_ptr<ChildProcess> start_controller() {
    ProcessOptions options;
    options.args = {prefix_ + "robot", std::to_string(kPosition)};
    for (const SimDevice& device : devices_) options.args.push_back(device.name);
    options.merge_stderr = true;
    auto controller = std::make_unique<ChildProcess>(built_program("Bridge/tests/robot_controller"), options);
    EXPECT_TRUE(controller->wait_for_line("controller: answered", 30s));
    return controller;
  }

  static void kill(ChildProcess& controller) {
    controller.send_signal(SIGKILL);
    EXPECT_EQ(controller.wait_exit(10s), -1);
  }

  // The watchdog's requests devsim printed, by joint.
  std::map<std::string, int> safe_requests(const SafeCase& c) const {
    std::map<std::string, int> by_joint;
    for (const std::string& line : devsim_->lines()) {
      std::string joint;
      Json::Value document;
      if (shown_request(line, joint, document) && c.is_safe(document)) ++by_joint[joint];
    }
    return by_joint;
  }

  bool wait_for_safe_requests(const SafeCase& c, size_t count) {
    return devsim_->wait_for_lines(
        [&c](const std::string& line) {
          std::string joint;
          Json::Value document;
          return shown_request(line, joint, document) && c.is_safe(document);
        },
        count, 30s);
  }

  // The first status that says the watchdog is (or is not) tripped, after at least
  // `trips` trips. A controller that a loaded machine stalls for longer than the time-out
  // trips it too, so a trip may come that the test did not cause; each is counted.
  std::optional<BridgeStatus> wait_for_status(std::uint64_t trips, bool tripped) {
    return watch_->wait_for(
        [&](const BridgeStatus& s) {
          return s.robot_cycles.size() == 1 && s.robot_cycles[0].watchdog_trips >= trips &&
                 s.robot_cycles[0].watchdog_tripped == tripped;
        },
        20s);
  }

  static std::uint64_t trips_of(const std::optional<BridgeStatus>& status) {
    return status ? status->robot_cycles[0].watchdog_trips : 0;
  }

  // The trips of 1 to `trips` that have their lines: 1, 2, 4, 8, ...
  static size_t logged_trips(std::uint64_t trips) {
    size_t logged = 0;
    for (std::uint64_t trip = 1; trip <= trips; trip *= 2) ++logged;
    return logged;
  }

  std::string trip_line() const {
    return "Worker RobotCycleWorker on " + prefix_ + "robot: no command for " + std::to_string(kTimeoutMs) +
           " ms, sent the safe command ";
  }

  std::vector<SimDevice> devices_;
  std::unique_ptr<ChildProcess> devsim_;
  std::unique_ptr<ChildProcess> bridge_;
  std::unique_ptr<StatusWatch> watch_;
  std::unique_ptr<RobotClient> robot_;
};

TEST_F(RobotWatchdog, EveryJointGetsTheSafeCommandOnceWhenTheControllerDiesUntilCommandsComeAgain) {
  for (const SafeCase& c : kSafeCases) {
    SCOPED_TRACE(c.safe_command);
    start(&c, c.target);
    ASSERT_TRUE(bridge_);
    auto controller = start_controller();
    kill(*controller);
    ASSERT_TRUE(wait_for_safe_requests(c, kJoints));
    ASSERT_TRUE(bridge_->wait_for_line(trip_line() + c.shown() + " to 4 of 4 joints", 10s));
    ASSERT_TRUE(wait_for_status(1, true));

    // Commands again: the trip ends, the commands are served, and a second death trips again.
    controller = start_controller();
    ASSERT_TRUE(bridge_->wait_for_line("Worker RobotCycleWorker on " + prefix_ + "robot: commands again from cycle ", 10s));
    const auto resumed = wait_for_status(1, false);
    ASSERT_TRUE(resumed);
    kill(*controller);
    const auto tripped = wait_for_status(trips_of(resumed) + 1, true);
    ASSERT_TRUE(tripped);
    // No command comes now, so no other trip either: each has its requests, and its line
    // unless a stalled controller's trips made it one that is only counted.
    const size_t trips = trips_of(tripped);
    const std::string line = trip_line();
    ASSERT_TRUE(bridge_->wait_for_lines(
        [&line](const std::string& printed) { return printed.find(line) != std::string::npos; }, logged_trips(trips),
        10s));
    ASSERT_TRUE(wait_for_safe_requests(c, trips * kJoints));

    EXPECT_EQ(stop_process(*bridge_), 0);
    EXPECT_EQ(stop_process(*devsim_, SIGTERM), 0);
    // Each trip sent every joint the safe command once.
    const std::map<std::string, int> sent = safe_requests(c);
    ASSERT_EQ(sent.size(), static_cast<size_t>(kJoints));
    for (const auto& [joint, count] : sent) EXPECT_EQ(static_cast<size_t>(count), trips) << joint;
    EXPECT_EQ(bridge_->count_lines(trip_line()), logged_trips(trips));
    // Every safe command's reply was taken as its request kind's workers take it.
    EXPECT_EQ(bridge_->count_lines("Parse response failed"), 0u);
    // No state answers a safe command: every commanded state is of a controller's cycle.
    for (const RobotState& state : robot_->responses()) {
      if (state.commanded) {
        EXPECT_NE(state.cycle, 0u);
      }
    }
    robot_.reset();
    watch_.reset();
  }
}

// Off, the controller's death leaves the joints alone: the bridge polls them, and
// sends none of the safe commands' requests.
TEST_F(RobotWatchdog, OffSendsNothingWhenCommandsStop) {
  start(nullptr, "/current_control");
  ASSERT_TRUE(bridge_);
  auto controller = start_controller();
  const size_t before = robot_->responses().size();
  kill(*controller);
  // Polled states come once no command has come for a period: the commands have stopped.
  ASSERT_TRUE(robot_->wait_until(
      [before](const std::vector<RobotState>& states) {
        size_t polled = 0;
        for (size_t i = before; i < states.size(); ++i) polled += states[i].commanded ? 0 : 1;
        return polled >= 10;
      },
      20s));
  const auto status = watch_->wait_for([](const BridgeStatus& s) { return s.robot_cycles.size() == 1; }, 20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->robot_cycles[0].watchdog_trips, 0u);
  EXPECT_FALSE(status->robot_cycles[0].watchdog_tripped);
  EXPECT_EQ(stop_process(*bridge_), 0);
  EXPECT_EQ(stop_process(*devsim_, SIGTERM), 0);
  for (const std::string& line : devsim_->lines()) EXPECT_NE(line.rfind(kShown, 0), 0u) << line;
  EXPECT_EQ(bridge_->count_lines(" sent the safe command "), 0u);
}

}  // namespace
