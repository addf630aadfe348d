// bridgectl as a user runs it: against a simulated robot (devsim on 127.7.<test>.x,
// imusim on a pseudo-terminal, the bridge with every worker), as a child process
// whose standard output, standard error and exit status are checked; also the
// bridge's status and its topics as bridgectl shows them.
#include "sim_robot.h"

#include "base/json.h"
#include "dds/Talvex.h"
#include "dds/request_kinds.h"
#include "engine/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// What one finished bridgectl run left behind. run() fills it, and some tests build one by hand,
// as in CtlResult{0, peer.lines(), {}}, to give describe() the output of another process; those
// initialisers follow the order of the members, so a new member belongs at the end.
struct CtlResult {
  // Stays -1 until a run sets it, which none of the exit statuses expected here equals: 0 for
  // success, 2 for bad arguments, 3 for nothing found within the time-out, 4 for a device in ERROR
  // or an incomplete cycle.
  int status = -1;
  std::vector<std::string> out;
  // Everything that reached standard error, the middleware's lines included; own_lines() picks out
  // bridgectl's. A test that checks this vector directly demands silence from both.
  std::vector<std::string> err;
};

std::string bridgectl_program() { return built_program("tools/bridgectl/bridgectl"); }

// A file that cannot be opened gives an empty vector, the same as a file with nothing in it. The
// last line counts whether or not it ends in a newline.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output through the pipe of ChildProcess, standard error into a file.
ProcessOptions ctl_options(const std::vector<std::string>& args, const std::string& err_path) {
  ProcessOptions options;
  // With sh -c, the word after the script becomes $0 and the rest "$@". The quotes keep each
  // argument whole, so that an empty target or "control_word= 15" arrives as one argument,
  // unsplit. exec puts bridgectl in the shell's place under the same process id: a signal sent to
  // the child reaches bridgectl, and the exit status read is bridgectl's own.
  options.args = {"-c", "exec \"$0\" \"$@\" 2>\"$CTL_STDERR\"", bridgectl_program()};
  // These land behind the program's path and so become "$@". With no arguments at all, "$@"
  // expands to nothing and bridgectl starts without any, which the "missing command" case needs.
  options.args.insert(options.args.end(), args.begin(), args.end());
  // The path travels in the environment instead of being pasted into the script, so no character
  // in it can change what the shell parses.
  options.env["CTL_STDERR"] = err_path;
  return options;
}

// What bridgectl itself printed on standard error; the middleware may log there too.
std::vector<std::string> own_lines(const std::vector<std::string>& err) {
  std::vector<std::string> own;
  for (const std::string& line : err) {
    // rfind(text, 0) can match at index 0 only, so comparing it with 0 means "starts with"; the
    // tests below use the same idiom throughout. A line that has "bridgectl: " further in is not
    // kept.
    if (line.rfind("bridgectl: ", 0) == 0) own.push_back(line);
  }
  return own;
}

// The text added to failure messages: the command line, the exit status, then both streams line by
// line. The arguments are joined by single blanks without quoting, so an empty argument shows only
// as a second blank. Callers for whom the command line does not matter pass {}.
std::string describe(const std::vector<std::string>& args, const CtlResult& result) {
  std::string text = "bridgectl";
  for (const std::string& arg : args) text += " " + arg;
  text += "\nexit " + std::to_string(result.status) + "\n";
  for (const std::string& line : result.out) text += "out: " + line + "\n";
  for (const std::string& line : result.err) text += "err: " + line + "\n";
  return text;
}

// googletest makes a new object of this fixture for each test, so the folder, the prefix and the
// processes are not shared between tests. A test starts its simulated robot with start_robot() or
// start_with_absent_joint(), or builds its own, then uses run() for a bridgectl that ends by
// itself and start() for one that runs until a signal.
class Bridgectl : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_folder("bridgectl");
    // The process id and the test's name keep the topics of tests running at the same time apart,
    // since all but one of the bridges here share a DDS domain. The name ends in a slash because
    // topics are simply appended: "ctl4242_VersionIsTheProjectsVersion/" + "pvc_state".
    prefix_ = "ctl" + std::to_string(getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }

  // Runs bridgectl to its end and collects all it left. The time-outs that tests hand to bridgectl
  // are at most 20000 ms, below this limit of 30 s, so a bridgectl that finds nothing gives up
  // first, with its own message and exit status. A test that raises --timeout has to raise the
  // limit too.
  CtlResult run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
    // The counter gives each run a file of its own, so a later run does not overwrite the standard
    // error of a process still running or not yet looked at.
    const std::string err_path = folder_ + "/stderr_" + std::to_string(runs_++);
    ChildProcess ctl("/bin/sh", ctl_options(args, err_path));
    CtlResult result;
    // The exit is awaited before anything is read: only then is the file of standard error
    // complete, and only then are the lines of standard output final.
    result.status = ctl.wait_exit(limit);
    result.out = ctl.lines();
    result.err = read_lines(err_path);
    return result;
  }

  // bridgectl running in the background, for echo and hz until a signal; what it
  // prints on standard error goes to started_err_.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    // Holds the path of the latest start() only. A test that wants the standard error of a
    // background process reads it after that process has ended and before it calls start() again.
    started_err_ = folder_ + "/stderr_" + std::to_string(runs_++);
    return std::make_unique<ChildProcess>("/bin/sh", ctl_options(args, started_err_));
  }

  // Joint_1, played by devsim, and `absent`, played by nobody, on `net`x, both polled at
  // 20 Hz, on `domain`: the absent one turns ERROR.
  void start_with_absent_joint(const std::string& net, const std::string& absent, int domain = 0) {
    // The bridge is configured with both devices, devsim gets only the first. That is what makes
    // the second one absent: the bridge polls its address and no reply comes.
    const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", net + "11"}, {absent, "MotorV2", net + "19"}};
    devsim_ = start_devsim({devices[0]});
    Json::Value config;
    config["topic_prefix"] = prefix_;
    // Domain 0 is expressed by leaving the member out, so the tests that name no domain also run
    // the bridge on its default. Those tests give bridgectl no --domain either, and the two meet
    // there.
    if (domain != 0) config["dds_domain"] = domain;
    config["devices"] = device_section(devices);
    config["workers"].append(worker("PVCStateWorker", "pvc_state", 20));
    bridge_ = start_bridge(config, folder_);
    // A fatal assertion returns from this helper only, not from the test that called it. Callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that the test would go on with a
    // null bridge_.
    ASSERT_TRUE(bridge_);
  }

  // Two motors and an encoder on 127.7.<test>.x, the bridge with every worker on
  // them, PVC polled at 20 Hz; with `imu`, imusim and the IMU worker as well.
  void start_robot(int test, bool imu) {
    const std::string net = "127.7." + std::to_string(test) + ".";
    const std::vector<SimDevice> devices = {
        {"Joint_1", "MotorV2", net + "11"}, {"Joint_2", "MotorV2", net + "12"}, {"Encoder_1", "Encoder", net + "21"}};
    // devsim starts before the bridge, so the devices are there to answer from the bridge's first
    // poll on.
    devsim_ = start_devsim(devices);
    Json::Value config;
    config["topic_prefix"] = prefix_;
    config["devices"] = device_section(devices);
    // The order of this table counts, because two entries are given their rate by index below. The
    // IMU's worker is listed even when the test has no IMU; the bridge is then started without
    // use_imu and, as the list test checks, has no topics for it.
    const std::pair<const char*, const char*> workers[] = {
        {"SystemStateWorker", "system_state"},   {"PVCStateWorker", "pvc_state"},
        {"PositionControlWorker", "position_control"}, {"CurrentControlWorker", "current_control"},
        {"MotorControlWorker", "motor_control"}, {"OperationModeWorker", "operation_mode"},
        {"EncoderStateWorker", "encoder_state"}, {"PIDIMMGetWorker", "pid_imm_get"},
        {"PIDIMMSetWorker", "pid_imm_set"},      {"IMUStateWorker", "imu_state"}};
    for (const auto& [name, topic] : workers) {
      Json::Value entry;
      entry["name"] = name;
      entry["topic"] = topic;
      config["workers"].append(entry);
    }
    // Index 1 is PVCStateWorker and index 9 is IMUStateWorker in the table above; a row inserted
    // or moved there would give the rate to another worker. The other eight have no request_freq
    // and serve requests without polling. 20 Hz is a poll every 50 ms, 5 Hz one every 200 ms.
    config["workers"][1]["request_freq"] = 20;
    config["workers"][9]["request_freq"] = 5;
    std::vector<std::string> args;
    if (imu) {
      // A frame every millisecond: a call that comes just after a poll has read the line
      // still finds a new frame within the IMU exchange's five short reads.
      imusim_ = start_imusim({"--rate", "1000"});
      // The port goes into the bridge's configuration next, so a simulator that reported none ends
      // the set-up here and not later as a puzzling failure of the bridge.
      ASSERT_FALSE(imusim_.port.empty());
      // operator[] creates the member, so writing through this reference adds IMU_1 beside the
      // devices already in the section. It has to come after config["devices"] is assigned, which
      // would otherwise replace the entry.
      Json::Value& entry = config["devices"]["IMU_1"];
      entry["type"] = "IMU";
      entry["serial_port"] = imusim_.port;
      entry["baud_rate"] = 921600;
      entry["sleep_microseconds"] = 1000;
      args.push_back("use_imu");
    }
    bridge_ = start_bridge(config, folder_, args);
    ASSERT_TRUE(bridge_);
  }

  std::string folder_;
  std::string prefix_;
  // Counts run() and start() together, so their files of standard error have different numbers
  // within a test.
  int runs_ = 0;
  std::string started_err_;
  // Members are destroyed in the reverse of this order: bridge_ first, then devsim_, then imusim_.
  // The bridge is thus let go while the objects for the devices it talks to still exist; keep
  // bridge_ last when adding a simulator.
  Imusim imusim_;
  std::unique_ptr<ChildProcess> devsim_;
  std::unique_ptr<ChildProcess> bridge_;
};

// The member names of a JSON line, in the order they were written.
std::vector<std::string> keys_in_order(const std::string& line) {
  // Scans the text because a parsed Json::Value lists members sorted by name and has lost the
  // order they were written in. Nesting is ignored: {"cycle":1,"joints":[{"name":"a"}]} gives
  // cycle, joints, name, so callers expect the members of nested objects inline and once per array
  // element.
  std::vector<std::string> keys;
  // A key is a quoted name directly after { or , and directly before a colon, so the line has to
  // be compact JSON without blanks there. Names with digits or capitals are not matched; a member
  // so named would be missing from the result.
  const std::regex key(R"re([{,]"([a-z_]+)":)re");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), key); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// Takes each request kind once through the whole chain, from bridgectl over the bus and the bridge
// to the simulated device and back, using the kind's name in some cases and its worker's name in
// others. Two further calls cover the other ways to name the topic: the prefix from the
// environment and a full topic.
TEST_F(Bridgectl, CallsEveryKindAndPrintsEveryMember) {
  ASSERT_NO_FATAL_FAILURE(start_robot(1, true));
  const std::vector<std::string> common = {"source", "timestamp", "status"};
  const std::vector<std::string> pvc = {"source", "timestamp", "status", "position", "velocity", "current"};
  // Shared by position_control and current_control, whose responses have the same members in the
  // same order.
  const std::vector<std::string> set_point = {"source",   "timestamp", "status",    "position",
                                              "velocity", "current",   "current_id"};
  // args starts with the kind and the target, to which the loop adds "call" in front and the
  // common options behind. members is the exact order expected in the output; numbers holds only
  // the values known beforehand, and may be empty.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> members;
    std::map<std::string, double> numbers;
  };
  // In order: what is set is read back by a later call.
  const Case cases[] = {
      {{"position_control", "Joint_1", "position=1.5", "reply_enable=true"}, set_point, {{"position", 1.5}}},
      {{"pvc_state", "Joint_1"}, pvc, {{"position", 1.5}}},
      {{"CurrentControlWorker", "Joint_2", "reply_enable=1", "current=-0.75"}, set_point, {{"current", -0.75}}},
      {{"motor_control", "Joint_2", "control_word=0x0f"}, common, {}},
      {{"SystemStateWorker", "Joint_2"}, {"source", "timestamp", "state", "status"}, {{"state", 15}}},
      {{"operation_mode", "Joint_1", "mode_of_operation=8"}, common, {}},
      {{"pid_imm_set", "Joint_1", "control_position_kp_imm=30", "control_velocity_kp_imm=0.75",
        "control_velocity_ki_imm=0.125"},
       common,
       {}},
      {{"PIDIMMGetWorker", "Joint_1"},
       {"source", "timestamp", "status", "control_position_kp_imm", "control_velocity_kp_imm",
        "control_velocity_ki_imm", "control_current_kp_imm", "control_current_ki_imm"},
       {{"control_position_kp_imm", 30}, {"control_velocity_kp_imm", 0.75}, {"control_velocity_ki_imm", 0.125}}},
      {{"encoder_state", "Encoder_1"}, {"source", "timestamp", "status", "angle", "radian"}, {{"angle", 45}, {"radian", 0.785398}}},
      {{"imu_state", "IMU_1"},
       {"source", "timestamp", "status", "frame_type", "temperature", "pressure", "system_time_ms", "sync_time",
        "roll", "pitch", "yaw", "acceleration_x", "acceleration_y", "acceleration_z", "gyroscope_x", "gyroscope_y",
        "gyroscope_z", "magnetometer_x", "magnetometer_y", "magnetometer_z", "quaternion_x", "quaternion_y",
        "quaternion_z", "quaternion_w"},
       {{"temperature", 25}, {"yaw", 90.5}, {"quaternion_w", 0.5}}},
  };
  // Wall-clock nanoseconds since 1970 as a double. At today's values of about 1.7e18 neighbouring
  // doubles are 256 ns apart, which does not matter against the 60 s of slack in the comparisons
  // below.
  const auto now_ns = [] {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--prefix", prefix_, "--timeout", "15000"});
    // Taken before bridgectl starts, and again after it has ended, so that the response's
    // timestamp has to lie between the two. The slack of 60e9 ns, one minute, on either side still
    // catches a wrong unit: microseconds would be a thousand times too small.
    const double before = now_ns();
    const CtlResult result = run(args);
    const std::string label = describe(args, result);
    // Fatal, unlike the checks on values: a case that failed leaves nothing to parse, and later
    // cases read back what earlier ones set.
    ASSERT_EQ(result.status, 0) << label;
    ASSERT_EQ(result.out.size(), 1u) << label;
    // Checks bridgectl's lines only, since the middleware may write to the same stream during a
    // successful call.
    EXPECT_TRUE(own_lines(result.err).empty()) << label;
    const std::string& line = result.out[0];
    EXPECT_EQ(keys_in_order(line), c.members) << label;
    const Json::Value response = Json::parse_string(line);
    EXPECT_EQ(response["source"].asString(), c.args[1]) << label;
    EXPECT_EQ(response["status"].asString(), "OK") << label;
    EXPECT_GT(response["timestamp"].asDouble(), before - 60e9) << label;
    EXPECT_LT(response["timestamp"].asDouble(), now_ns() + 60e9) << label;
    // Both sides are compared as float, within a few units in the last place, because the bus
    // types carry floats: a value such as -0.75 is exact there, while 0.785398 is not.
    for (const auto& [member, value] : c.numbers) EXPECT_FLOAT_EQ(response[member].asFloat(), value) << member << "\n" << label;
    // The device counts the set-points it took; a call whose answer is slow publishes
    // its request again, so the first call may have been taken twice.
    if (c.args[0] == "position_control") {
      EXPECT_GE(response["current_id"].asInt(), 1) << label;
    }
  }

  // The prefix from the environment, the table form, and the full topic given.
  ProcessOptions env_options = ctl_options({"call", "encoder_state", "Encoder_1", "--pretty", "--timeout", "15000"},
                                           folder_ + "/stderr_env");
  // run() has no way to pass an environment, so this call builds its ChildProcess directly. The
  // variable is added beside the CTL_STDERR that ctl_options() has set and the script needs.
  env_options.env["BRIDGECTL_PREFIX"] = prefix_;
  ChildProcess pretty("/bin/sh", env_options);
  ASSERT_EQ(pretty.wait_exit(30s), 0);
  const std::vector<std::string> rows = pretty.lines();
  // One row for each of the response's five members. The values start in the same column, two
  // blanks after the longest name: "timestamp" has 9 characters, so "source" is followed by 5
  // blanks and "angle" by 6.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "source     Encoder_1");
  // Nanoseconds since 1970 have 19 digits from 2001 until 2286, so the pattern holds for any
  // sensible clock and fails for milliseconds or microseconds.
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("timestamp  [0-9]{19}"))) << rows[1];
  EXPECT_EQ(rows[2], "status     OK");
  EXPECT_EQ(rows[3], "angle      45");
  EXPECT_EQ(rows[4], "radian     0.785398");

  // --topic takes the full name, so the prefix is written into it and no --prefix is given.
  const CtlResult by_topic = run({"call", "pvc_state", "Joint_2", "--topic", prefix_ + "pvc_state", "--timeout", "15000"});
  ASSERT_EQ(by_topic.status, 0) << describe({}, by_topic);
  EXPECT_EQ(Json::parse_string(by_topic.out.at(0))["source"].asString(), "Joint_2");
}

// With --data-representation XCDR2 the request is written in XCDR2: a peer that reads
// only XCDR2 sees it, and the bridge, which reads both, answers it.
TEST_F(Bridgectl, CallWritesTheChosenEncoding) {
  ASSERT_NO_FATAL_FAILURE(start_robot(5, false));
  // The peer works on the DDS topic itself, hence the /request suffix; bridgectl is given names
  // without it.
  const std::string topic = prefix_ + "position_control/request";
  ProcessOptions peer_options;
  peer_options.args = {std::string(BRIDGE_SOURCE_DIR) + "/Bridge/src/dds/Talvex.idl", "Talvex::PositionControlRequest",
                       topic, "read", "XCDR2"};
  // The peer's standard error joins its standard output, so that its complaints appear in
  // peer.lines() and with them in the failure text below.
  peer_options.merge_stderr = true;
  ChildProcess peer(built_program("Bridge/tests/dynamic_peer"), peer_options);
  // The peer has to be up before the first call; started later, it could miss requests that were
  // written only once.
  ASSERT_TRUE(peer.wait_for_line("ready", 10s));

  // Returns the arguments together with the result so that describe() can show the exact command
  // line when a check fails. Only the target and the time-out differ between the two calls.
  const auto call = [&](const std::string& target, const std::string& timeout_ms) {
    const std::vector<std::string> args = {"call",      "position_control", target, "position=0.5",
                                           "reply_enable=true", "--prefix", prefix_, "--timeout",
                                           timeout_ms, "--data-representation", "XCDR2"};
    return std::make_pair(args, run(args));
  };
  const auto [answered_args, answered] = call("Joint_1", "15000");
  ASSERT_EQ(answered.status, 0) << describe(answered_args, answered);
  // 0.5 has an exact binary form, so plain equality holds here; a value such as 0.1 would need
  // EXPECT_FLOAT_EQ.
  EXPECT_EQ(Json::parse_string(answered.out.at(0))["position"].asFloat(), 0.5f) << describe(answered_args, answered);
  // bridgectl is done once the bridge answers, which may come before the peer has
  // discovered it. A request that nothing answers is published again until the call's
  // time-out, so the peer, however late it meets this bridgectl, reads one of them.
  const auto [unanswered_args, unanswered] = call("Joint_9", "6000");
  // Joint_9 is not a device of start_robot(), so the call has to run into its 6000 ms and end with
  // the time-out status. Those six seconds are the time the peer has to discover this bridgectl.
  EXPECT_EQ(unanswered.status, 3) << describe(unanswered_args, unanswered);
  // The peer was told to read XCDR2 only, so the arrival of this sample shows how the request was
  // encoded. The target Joint_9 ties it to the second call, since the first asked for Joint_1.
  EXPECT_TRUE(peer.wait_for_line("sample target=Joint_9;reply_enable=1;position=0.5;", 2s))
      << describe({"(peer)"}, CtlResult{0, peer.lines(), {}});
  EXPECT_EQ(stop_process(peer, SIGTERM), 0);
}

// Runs the commands that wait for the bus against topics nobody serves, and one call against a
// device the bridge does not have. In each case bridgectl has to wait its time-out out, exit with
// 3, print nothing on standard output and say in one line what was missing and where it looked.
TEST_F(Bridgectl, NothingAnswersWithinTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(start_robot(2, false));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A running bridge is needed for the first case alone: its status supplies the device names in
  // the message. The two hz cases pass no --timeout, and their messages name the 10000 ms they
  // wait by themselves.
  const Case cases[] = {
      // The bridge's status lists its devices: a name it does not have is said to be that.
      {{"call", "system_state", "Joint_9", "--prefix", prefix_, "--timeout", "1500"},
       "bridgectl: no device named Joint_9 on this bridge (its devices: Encoder_1, Joint_1, Joint_2)"},
      {{"call", "pvc_state", "Joint_1", "--topic", prefix_ + "nobody", "--timeout", "1500"},
       "bridgectl: no response from Joint_1 on " + prefix_ + "nobody within 1500 ms (nothing serves " + prefix_ +
           "nobody)"},
      {{"echo", prefix_ + "nobody", "pvc_state", "--timeout", "1500"},
       "bridgectl: no response on " + prefix_ + "nobody within 1500 ms (nothing publishes " + prefix_ +
           "nobody/response on domain 0)"},
      {{"status", "--topic", prefix_ + "nobody", "--timeout", "1500"},
       "bridgectl: no status on " + prefix_ + "nobody within 1500 ms (nothing publishes it on domain 0)"},
      {{"list", "--prefix", prefix_ + "nobody/", "--timeout", "1500"},
       "bridgectl: nothing publishes " + prefix_ + "nobody/bridge_status within 1500 ms"},
      {{"hz", prefix_ + "nobody", "pvc_state", "--count", "1"},
       "bridgectl: nothing publishes " + prefix_ + "nobody/response within 10000 ms on domain 0"},
      {{"pub", "pvc_state", "Joint_1", "--topic", prefix_ + "nobody", "--rate", "10", "--timeout", "1500"},
       "bridgectl: no one takes requests on " + prefix_ + "nobody within 1500 ms (nothing serves " + prefix_ +
           "nobody)"},
      {{"robot-command", "Joint_1:mode=position,position=1", "--topic", prefix_ + "nobody", "--timeout", "1500"},
       "bridgectl: no state for cycle 1 on " + prefix_ + "nobody within 1500 ms (nothing serves " + prefix_ +
           "nobody)"},
      {{"robot-echo", prefix_ + "nobody", "--timeout", "1500"},
       "bridgectl: no state on " + prefix_ + "nobody within 1500 ms (nothing publishes " + prefix_ +
           "nobody/response on domain 0)"},
      {{"robot-hz", "--prefix", prefix_ + "nobody/", "--count", "1"},
       "bridgectl: nothing publishes " + prefix_ + "nobody/robot/response within 10000 ms on domain 0"},
  };
  for (const Case& c : cases) {
    const auto begin = std::chrono::steady_clock::now();
    // The time measured covers the start of the process as well as its wait, so only the upper
    // bound needs to be generous.
    const CtlResult result = run(c.args);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    const std::string label = describe(c.args, result);
    EXPECT_EQ(result.status, 3) << label;
    EXPECT_TRUE(result.out.empty()) << label;
    const std::vector<std::string> own = own_lines(result.err);
    // Fatal because own[0] is read next. The count also rules out a general message printed in
    // addition to the specific one.
    ASSERT_EQ(own.size(), 1u) << label;
    EXPECT_EQ(own[0].rfind(c.message, 0), 0u) << label;
    // 100 ms less than the shortest time-out used, 1500 ms, so that a bridgectl giving up early is
    // caught without depending on exact timing. The upper bound leaves room for the hz cases,
    // which take at least ten seconds.
    EXPECT_GE(elapsed, 1400ms) << label;
    EXPECT_LT(elapsed, 20s) << label;
  }
}

// No bridge or simulator is started: each of these command lines has to be refused on its own
// merits, with exit status 2 and one line that names the offending argument. Asking for help, in
// contrast, succeeds and writes to standard output.
TEST_F(Bridgectl, BadArgumentsExitWith2AndNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole line after "bridgectl: ", or its beginning
  };
  // Several rows sit at a limit: 2147483648 is one more than the largest int32, 1e39 is beyond the
  // largest float of about 3.4e38, and 233 is one past the last domain. Others fix how strict the
  // parsing is: "xcdr2" in small letters is refused, an empty piece in "source,,position" counts
  // as a field without a name, and --domain takes no hexadecimal although control_word does.
  const Case cases[] = {
      {{}, "missing command"},
      {{"cal"}, "unknown command 'cal'"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"call"}, "missing <kind> for call"},
      {{"call", "pvc"}, "unknown kind 'pvc'"},
      {{"call", "pvc_state"}, "missing <target> for call pvc_state"},
      {{"call", "pvc_state", ""}, "missing <target> for call pvc_state"},
      {{"call", "pvc_state", "Joint_1", "speed=1"}, "unknown field 'speed' for pvc_state"},
      {{"call", "pvc_state", "Joint_1", "target=Joint_2"}, "unknown field 'target' for pvc_state"},
      {{"call", "pvc_state", "Joint_1", "position"}, "expected field=value, got 'position'"},
      {{"call", "pvc_state", "Joint_1", "position=yes"}, "bad value 'yes' for field position (bool)"},
      {{"call", "position_control", "Joint_1", "position=1.5m"}, "bad value '1.5m' for field position (float)"},
      {{"call", "position_control", "Joint_1", "position=nan"}, "bad value 'nan' for field position (float)"},
      {{"call", "position_control", "Joint_1", "position=1e39"}, "bad value '1e39' for field position (float)"},
      {{"call", "position_control", "Joint_1", "position="}, "bad value '' for field position (float)"},
      {{"call", "motor_control", "Joint_1", "control_word=2147483648"},
       "bad value '2147483648' for field control_word (int32)"},
      {{"call", "motor_control", "Joint_1", "control_word= 15"}, "bad value ' 15' for field control_word (int32)"},
      {{"call", "operation_mode", "Joint_1", "mode_of_operation=8.0"},
       "bad value '8.0' for field mode_of_operation (int32)"},
      {{"call", "pvc_state", "Joint_1", "--timeout"}, "option --timeout needs a value"},
      {{"call", "pvc_state", "Joint_1", "--timeout", "-5"}, "bad value '-5' for --timeout"},
      {{"call", "pvc_state", "Joint_1", "--timeout=2s"}, "bad value '2s' for --timeout"},
      {{"call", "pvc_state", "Joint_1", "--count", "3"}, "option --count does not apply to call"},
      {{"call", "pvc_state", "Joint_1", "--pretty=yes"}, "option --pretty takes no value: '--pretty=yes'"},
      {{"echo", "pvc_state", "--count", "0"}, "bad value '0' for --count"},
      {{"echo", "pvc_state", "--pretty"}, "option --pretty does not apply to echo"},
      {{"echo", "robot/pvc_state", "pvc_state", "--topic", "other"}, "topic given twice: 'robot/pvc_state'"},
      {{"echo", "robot/pvc_state", "pvc_state", "extra"}, "unexpected argument 'extra'"},
      {{"echo", "pvc_state", "robot/pvc_state"}, "unknown kind 'robot/pvc_state'"},
      {{"hz", "pvc_state", "--window", "0"}, "bad value '0' for --window"},
      {{"hz", "pvc_state", "--window", "abc"}, "bad value 'abc' for --window"},
      {{"hz", "pvc_state", "--timeout", "5"}, "option --timeout does not apply to hz"},
      {{"hz", "pvc_state", "-w", "5"}, "unknown option '-w'"},
      {{"call", "pvc_state", "Joint_1", "--data-representation", "XCDR3"},
       "bad value 'XCDR3' for --data-representation (XCDR1 or XCDR2)"},
      {{"call", "pvc_state", "Joint_1", "--data-representation=xcdr2"},
       "bad value 'xcdr2' for --data-representation (XCDR1 or XCDR2)"},
      {{"echo", "pvc_state", "--data-representation", "XCDR2"}, "option --data-representation does not apply to echo"},
      {{"hz", "pvc_state", "--domain", "233"}, "bad value '233' for --domain (a DDS domain, 0 to 232)"},
      {{"call", "pvc_state", "Joint_1", "--domain=-1"}, "bad value '-1' for --domain"},
      {{"echo", "pvc_state", "--domain", "0x7"}, "bad value '0x7' for --domain"},
      {{"status", "pvc_state"}, "unexpected argument 'pvc_state'"},
      {{"status", "--count", "3"}, "option --count does not apply to status"},
      {{"status", "--timeout", "0"}, "bad value '0' for --timeout"},
      {{"list", "--watch"}, "option --watch does not apply to list"},
      {{"status", "--json", "--wide"}, "--wide is for the table; --json has every member already"},
      {{"status", "--field", "level"}, "option --field does not apply to status"},
      {{"echo", "pvc_state", "--json"}, "option --json does not apply to echo"},
      {{"echo", "pvc_state", "--field", "speed"},
       "unknown field 'speed' for --field of pvc_state (source, timestamp, status, position, velocity, current)"},
      {{"echo", "pvc_state", "--field", "source,,position"}, "unknown field '' for --field of pvc_state"},
      {{"echo", "pvc_state", "--field", "source", "--field", "target"}, "unknown field 'target' for --field of pvc_state"},
      {{"echo", "pvc_state", "--field"}, "option --field needs a value"},
      {{"hz", "pvc_state", "--field", "position"}, "option --field does not apply to hz"},
      {{"pub", "position_control", "Joint_1", "position=1"}, "missing --rate for pub (requests per second, e.g. --rate 10)"},
      {{"pub", "position_control"}, "missing <target> for pub position_control"},
      {{"pub", "position_control", "Joint_1", "--rate", "0"}, "bad value '0' for --rate (requests per second, from 0.001 to 10000)"},
      {{"pub", "position_control", "Joint_1", "--rate", "20000"}, "bad value '20000' for --rate"},
      {{"pub", "position_control", "Joint_1", "--rate=fast"}, "bad value 'fast' for --rate"},
      {{"pub", "position_control", "Joint_1", "position=x", "--rate", "5"}, "bad value 'x' for field position (float)"},
      {{"pub", "position_control", "Joint_1", "--rate", "5", "--count", "0"}, "bad value '0' for --count"},
      {{"pub", "position_control", "Joint_1", "--rate", "5", "--pretty"}, "option --pretty does not apply to pub"},
      {{"call", "pvc_state", "Joint_1", "--rate", "5"}, "option --rate does not apply to call"},
      {{"robot-command"}, "missing <joint>:mode=<mode>,... for robot-command"},
      {{"robot-command", "robot", "Joint_1"}, "expected <joint>:mode=<mode>,<field>=<value>,..., got 'Joint_1'"},
      {{"robot-command", ":mode=position"}, "expected <joint>:mode=<mode>,<field>=<value>,..., got ':mode=position'"},
      {{"robot-command", "Joint_1:position=1.5"}, "missing mode for Joint_1 (mode=position or mode=current)"},
      {{"robot-command", "Joint_1:mode=speed"}, "bad mode 'speed' for Joint_1 (position or current)"},
      {{"robot-command", "Joint_1:mode=current,position=1"},
       "field position does not apply to mode current (Joint_1: current)"},
      {{"robot-command", "Joint_1:mode=position,current=1"},
       "field current does not apply to mode position (Joint_1: position, velocity_ff, current_ff)"},
      {{"robot-command", "Joint_1:mode=position,position"}, "expected field=value for Joint_1, got 'position'"},
      {{"robot-command", "Joint_1:mode=position,position=nan"}, "bad value 'nan' for field position of Joint_1 (float)"},
      {{"robot-command", "Joint_1:mode=position,position=1,position=2"}, "field position given twice for Joint_1"},
      {{"robot-command", "Joint_1:mode=position,target=Joint_2"},
       "unknown field 'target' for Joint_1 (mode, position, velocity_ff, current_ff, current)"},
      {{"robot-command", "Joint_1:mode=position", "Joint_1:mode=current,current=1"}, "joint Joint_1 given twice"},
      {{"robot-command", "Joint_1:mode=position", "--cycle", "0"},
       "bad value '0' for --cycle (the command's cycle number, 1 to 2147483647)"},
      {{"robot-command", "Joint_1:mode=position", "--count", "2"}, "option --count does not apply to robot-command"},
      {{"robot-command", "a", "Joint_1:mode=position", "--topic", "b"}, "topic given twice: 'a' and --topic 'b'"},
      {{"robot-echo", "robot", "extra"}, "unexpected argument 'extra'"},
      {{"robot-echo", "--field", "joint"},
       "unknown field 'joint' for --field of robot-echo (cycle, commanded, timestamp, complete, joints, has_imu, imu)"},
      {{"robot-echo", "--cycle", "3"}, "option --cycle does not apply to robot-echo"},
      {{"robot-hz", "--window", "0"}, "bad value '0' for --window"},
      {{"robot-hz", "--field", "cycle"}, "option --field does not apply to robot-hz"},
      {{"--version", "extra"}, "unexpected argument 'extra' after --version"},
  };
  for (const Case& c : cases) {
    const CtlResult result = run(c.args);
    const std::string label = describe(c.args, result);
    EXPECT_EQ(result.status, 2) << label;
    EXPECT_TRUE(result.out.empty()) << label;
    // Counts the raw lines, not own_lines(): a refused command line leaves nothing else on
    // standard error, neither a usage text nor anything from the middleware.
    ASSERT_EQ(result.err.size(), 1u) << label;
    // Compares the beginning only, so a row may leave out the tail of a long message, such as the
    // list of accepted names or the range.
    EXPECT_EQ(result.err[0].rfind("bridgectl: " + c.message, 0), 0u) << label;
  }

  // Help lists every kind under both names, with the request fields and their types.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"call", "--help"}, {"hz", "-h"}}) {
    const CtlResult help = run(args);
    const std::string label = describe(args, help);
    EXPECT_EQ(help.status, 0) << label;
    // Help that was asked for is output, not an error, so a pipe to a pager gets all of it.
    EXPECT_TRUE(help.err.empty()) << label;
    std::string text;
    // The lines are joined into one text because the check only asks whether each name occurs in
    // it, not on which line.
    for (const std::string& line : help.out) text += line + "\n";
    for (const char* expected :
         {"system_state", "SystemStateWorker", "pvc_state", "position:bool", "position_control",
          "velocity_ff:float", "current_control", "motor_control", "control_word:int32", "operation_mode",
          "encoder_state", "pid_imm_get", "pid_imm_set", "control_velocity_ki_imm:float", "imu_state",
          "IMUStateWorker", "BRIDGECTL_PREFIX"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << label;
    }
  }
}

// bridgectl's kinds, as its help lists them, and the bridge's workers are the same
// set: every kind's worker is one the bridge creates, for the same request kind, and
// every worker the bridge creates is a kind of bridgectl under both names.
TEST_F(Bridgectl, EveryKindIsAWorkerOfTheBridgeAndEveryWorkerAKind) {
  const CtlResult help = run({"--help"});
  ASSERT_EQ(help.status, 0) << describe({"--help"}, help);
  std::map<std::string, std::string> listed;  // kind -> worker
  // The rows are found by layout: a line starting with "Kinds (" opens the section, lines indented
  // by two blanks belong to it, and the first line without that indent closes it. Indented lines
  // of other sections are therefore not taken for kinds. A change to the help's layout has to be
  // followed here.
  bool in_kinds = false;
  for (const std::string& line : help.out) {
    if (line.rfind("Kinds (", 0) == 0) {
      in_kinds = true;
    } else if (in_kinds && line.rfind("  ", 0) == 0) {
      std::istringstream words(line);
      std::string kind, worker;
      words >> kind >> worker;
      // The first two words of a row are the kind and its worker; the fields that may follow are
      // ignored. A kind listed twice would give one entry.
      listed[kind] = worker;
    } else if (in_kinds) {
      break;
    }
  }
  // The equal count closes the comparison: together with the loop below, which finds each row of
  // kAll in the help, it leaves no room for a kind that only the help knows.
  ASSERT_EQ(listed.size(), std::size(request_kind::kAll)) << describe({"--help"}, help);
  for (const auto& [kind, worker] : listed) {
    EXPECT_TRUE(WorkerFactory::known_name(worker)) << kind << " " << worker;
  }
  for (const request_kind::Names& row : request_kind::kAll) {
    // Fatal and placed first, so that device_type() is asked only about a name the factory knows.
    ASSERT_TRUE(WorkerFactory::known_name(row.worker)) << row.worker;
    // Compares the characters of the two C strings; EXPECT_EQ would compare their addresses.
    EXPECT_STREQ(WorkerFactory::device_type(row.worker), row.device_type) << row.worker;
    const auto kind = listed.find(row.name);
    ASSERT_NE(kind, listed.end()) << row.name;
    EXPECT_EQ(kind->second, row.worker) << row.name;
  }
}

// Follows one polled topic with echo and then with hz, each ended once by --count and once by a
// signal. No command is sent: the responses come from the bridge's own PVC polls at 20 Hz. Being
// ended by a signal counts as success, so the exit status is 0 either way.
TEST_F(Bridgectl, EchoAndHzFollowThePolledState) {
  ASSERT_NO_FATAL_FAILURE(start_robot(4, false));
  const std::string topic = prefix_ + "pvc_state";

  const CtlResult echo = run({"echo", "pvc_state", "--prefix", prefix_, "--count", "5", "--timeout", "20000"});
  ASSERT_EQ(echo.status, 0) << describe({}, echo);
  ASSERT_EQ(echo.out.size(), 5u) << describe({}, echo);
  for (const std::string& line : echo.out) {
    const Json::Value response = Json::parse_string(line);
    const std::string source = response["source"].asString();
    // The two motors share the topic and their responses interleave freely, so either source is
    // accepted; the encoder is not polled on it.
    EXPECT_TRUE(source == "Joint_1" || source == "Joint_2") << line;
    EXPECT_EQ(response["status"].asString(), "OK") << line;
  }

  // The topic by position, the kind by its worker name, until SIGINT.
  auto following = start({"echo", topic, "PVCStateWorker"});
  // The text looked for is in the middle of the line, after the opening brace. Waiting for it
  // before the signal makes sure that echo has received something and is not stopped while still
  // discovering the bridge.
  ASSERT_TRUE(following->wait_for_line("\"source\":\"Joint_", 20s));
  EXPECT_EQ(stop_process(*following), 0);

  auto hz = start({"hz", topic, "pvc_state", "--window", "2"});
  // One report line for one source, with the rate as the only group. The latencies may carry a
  // minus sign, as a difference between two clock readings can.
  const std::regex rate_line(
      R"re(Joint_[12]: ([0-9]+\.[0-9]{2}) Hz, latency mean -?[0-9]+\.[0-9]{3} ms, max -?[0-9]+\.[0-9]{3} ms \([0-9]+ in the last [0-9]+\.[0-9] s\))re");
  // With two joints reporting, four lines mean that reports were repeated and not just printed
  // once.
  ASSERT_TRUE(hz->wait_for_lines([&](const std::string& line) { return std::regex_match(line, rate_line); }, 4, 20s))
      << hz->lines().size() << " lines";
  EXPECT_EQ(stop_process(*hz, SIGTERM), 0);
  for (const std::string& line : hz->lines()) {
    std::smatch match;
    // Lines of another form, such as the summary at the end, are passed over; the wait above has
    // already shown that at least four lines match.
    if (std::regex_match(line, match, rate_line)) {
      EXPECT_GT(std::stod(match[1]), 0.0) << line;
    }
  }

  const CtlResult reports = run({"hz", topic, "pvc_state", "--count", "2"});
  EXPECT_EQ(reports.status, 0) << describe({}, reports);
  // At least, not exactly: a report can have a line for each joint, and the summary follows.
  EXPECT_GE(reports.out.size(), 2u) << describe({}, reports);
}

// A whole-robot worker on Joint_1 and Joint_2, played by devsim, and Joint_9, played by
// nobody, polled at 20 Hz while no command comes: robot-command sets joints and prints
// the state of its own cycle, failing when a joint it commands does not answer;
// robot-echo prints the states with their joints, robot-hz measures their rate.
TEST_F(Bridgectl, RobotCommandEchoAndHzOnTheWholeRobotTopics) {
  // start_robot() has no whole-robot worker, so this test puts its own robot together.
  const std::string net = "127.7.10.";
  const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", net + "11"}, {"Joint_2", "MotorV2", net + "12"}};
  devsim_ = start_devsim(devices);
  // The bridge's list is devsim's list and one joint more. Joint_9 is appended last, which makes
  // it index 2 in the joints of each state below.
  std::vector<SimDevice> configured = devices;
  configured.push_back({"Joint_9", "MotorV2", net + "19"});
  Json::Value config;
  config["topic_prefix"] = prefix_;
  config["devices"] = device_section(configured);
  Json::Value robot = worker("RobotCycleWorker", "robot");
  // The order given here is the order in which the joints come back in a state; the check by index
  // further down relies on it.
  for (const SimDevice& device : configured) robot["joints"].append(device.name);
  robot["state_freq"] = 20;
  config["workers"].append(robot);
  bridge_ = start_bridge(config, folder_);
  ASSERT_TRUE(bridge_);
  const std::string topic = prefix_ + "robot";

  const std::vector<std::string> joint_keys = {"name",     "status",  "timestamp", "position",
                                               "velocity", "current", "command_cycle"};
  // The expected keys as keys_in_order() flattens them: 5 of the state, 7 for each of the 3
  // joints, then 26 for the IMU's part, 52 in all.
  std::vector<std::string> state_keys = {"cycle", "commanded", "timestamp", "complete", "joints"};
  for (size_t joint = 0; joint < configured.size(); ++joint) {
    state_keys.insert(state_keys.end(), joint_keys.begin(), joint_keys.end());
  }
  // The IMU's part closes every state, also on a robot without one.
  state_keys.insert(state_keys.end(),
                    {"has_imu",        "imu",            "source",         "frame_type",     "temperature",
                     "pressure",       "system_time_ms", "sync_time",      "roll",           "pitch",
                     "yaw",            "acceleration_x", "acceleration_y", "acceleration_z", "gyroscope_x",
                     "gyroscope_y",    "gyroscope_z",    "magnetometer_x", "magnetometer_y", "magnetometer_z",
                     "quaternion_x",   "quaternion_y",   "quaternion_z",   "quaternion_w",   "arrival",
                     "age_ns"});
  // status is bridgectl's exit status, statuses what the printed state says of each joint. A joint
  // left out of values has no number checked.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::uint64_t cycle;
    std::map<std::string, std::string> statuses;  // joint -> its status
    std::map<std::string, std::pair<std::string, double>> values;  // joint -> member and value
    std::string error;  // the beginning of bridgectl's line on standard error; empty for none
  };
  // In the first case the cycle is complete although Joint_9 is silent, because only commanded
  // joints count. In the second Joint_9 is commanded and gives no answer: the state is still
  // printed, with Joint_1's good result in it, but the exit status is 4.
  const Case cases[] = {
      {{"robot-command", "Joint_1:mode=position,position=1.5", "Joint_2:mode=current,current=-0.75", "--prefix",
        prefix_, "--cycle", "7"},
       0,
       7,
       {{"Joint_1", "OK"}, {"Joint_2", "OK"}, {"Joint_9", "not commanded this cycle"}},
       {{"Joint_1", {"position", 1.5}}, {"Joint_2", {"current", -0.75}}},
       ""},
      // The topic by position, the cycle by default.
      {{"robot-command", topic, "Joint_9:mode=position,position=0.5", "Joint_1:mode=position,position=0.25"},
       4,
       1,
       {{"Joint_1", "OK"}, {"Joint_2", "not commanded this cycle"}, {"Joint_9", "no answer"}},
       {{"Joint_1", {"position", 0.25}}},
       "bridgectl: cycle 1 incomplete: Joint_9 (no answer)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--timeout", "15000"});
    const CtlResult result = run(args);
    const std::string label = describe(args, result);
    ASSERT_EQ(result.status, c.status) << label;
    ASSERT_EQ(result.out.size(), 1u) << label;
    EXPECT_EQ(keys_in_order(result.out[0]), state_keys) << label;
    const Json::Value state = Json::parse_string(result.out[0]);
    EXPECT_EQ(state["cycle"].asUInt64(), c.cycle) << label;
    EXPECT_TRUE(state["commanded"].asBool()) << label;
    // Ties the two reports of success together: the state says complete exactly when bridgectl
    // exits with 0.
    EXPECT_EQ(state["complete"].asBool(), c.status == 0) << label;
    // Fatal because the loop uses the same index for configured.
    ASSERT_EQ(state["joints"].size(), configured.size()) << label;
    for (Json::ArrayIndex i = 0; i < state["joints"].size(); ++i) {
      const Json::Value& joint = state["joints"][i];
      const std::string name = joint["name"].asString();
      EXPECT_EQ(name, configured[i].name) << label;
      EXPECT_EQ(joint["status"].asString(), c.statuses.at(name)) << label;
      // Only a joint that answered is held to the cycle's number; for one that was not commanded,
      // or did not answer, no particular command_cycle is expected.
      if (joint["status"].asString() == "OK") {
        EXPECT_EQ(joint["command_cycle"].asUInt64(), c.cycle) << label;
      }
    }
    for (const auto& [name, value] : c.values) {
      // The joints are an array, so the one meant is found by its name.
      for (const Json::Value& joint : state["joints"]) {
        if (joint["name"].asString() == name) {
          EXPECT_FLOAT_EQ(joint[value.first].asFloat(), value.second) << label;
        }
      }
    }
    const std::vector<std::string> own = own_lines(result.err);
    if (c.error.empty()) {
      EXPECT_TRUE(own.empty()) << label;
    } else {
      ASSERT_EQ(own.size(), 1u) << label;
      EXPECT_EQ(own[0].rfind(c.error, 0), 0u) << label;
    }
  }

  // Polled states, whole and by member, each ending with the summary.
  const std::regex summary("bridgectl: summary: 3 responses over [0-9]+\\.[0-9]{3} s, ([0-9]+\\.[0-9]{2}|-) Hz on " +
                           topic);
  // The first round has no --field and expects the whole state, the second picks two members. Both
  // share the summary pattern, which fixes the count at the 3 asked for.
  for (const std::vector<std::string>& fields : {std::vector<std::string>{}, {"--field", "cycle,complete"}}) {
    std::vector<std::string> args = {"robot-echo", "--prefix", prefix_, "--count", "3", "--timeout", "20000"};
    args.insert(args.end(), fields.begin(), fields.end());
    const CtlResult echo = run(args);
    const std::string label = describe(args, echo);
    ASSERT_EQ(echo.status, 0) << label;
    ASSERT_EQ(echo.out.size(), 3u) << label;
    for (const std::string& line : echo.out) {
      const Json::Value state = Json::parse_string(line);
      if (fields.empty()) {
        EXPECT_EQ(keys_in_order(line), state_keys) << label;
        // The robot-command runs above have ended, so these states come from the worker's own
        // polling at 20 Hz.
        EXPECT_FALSE(state["commanded"].asBool()) << label;
        EXPECT_EQ(state["joints"][2]["name"].asString(), "Joint_9") << label;
      } else {
        EXPECT_EQ(keys_in_order(line), (std::vector<std::string>{"cycle", "complete"})) << label;
        // A polled cycle covers Joint_9 too, and its silence makes each one incomplete, unlike the
        // commanded cycle that left it out.
        EXPECT_FALSE(state["complete"].asBool()) << label;
      }
    }
    const std::vector<std::string> own = own_lines(echo.err);
    ASSERT_EQ(own.size(), 1u) << label;
    EXPECT_TRUE(std::regex_match(own[0], summary)) << label;
  }

  // Here a report is for the topic as a whole, so the first group has to equal the topic instead
  // of a joint's name; the second is the rate.
  const std::regex rate_line("(.*): ([0-9]+\\.[0-9]{2}) Hz, latency mean -?[0-9]+\\.[0-9]{3} ms, max -?[0-9]+\\.[0-9]{3} ms "
                             "\\([0-9]+ in the last [0-9]+\\.[0-9] s\\)");
  auto hz = start({"robot-hz", topic, "--window", "2"});
  ASSERT_TRUE(hz->wait_for_lines([&](const std::string& line) { return std::regex_match(line, rate_line); }, 2, 20s))
      << hz->lines().size() << " lines";
  EXPECT_EQ(stop_process(*hz, SIGTERM), 0);
  // Copied after the process has ended, so that the summary printed on the signal is included.
  const std::vector<std::string> lines = hz->lines();
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, rate_line)) continue;
    EXPECT_EQ(match[1], topic) << line;
    EXPECT_GT(std::stod(match[2]), 0.0) << line;
  }
  // Guards the call of back() on the next line, which is undefined for an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("summary: " + topic + ": ", 0), 0u) << lines.back();
}

// Joint_9 is configured but played by nobody: polled, it turns ERROR, and status says
// so with exit status 4, until a device answers at its address.
TEST_F(Bridgectl, StatusShowsEveryDeviceAndFailsWhileOneIsInError) {
  ASSERT_NO_FATAL_FAILURE(start_with_absent_joint("127.7.6.", "Joint_9"));

  // The watch runs first and until Joint_9 is shown in ERROR. The single runs after it can then
  // count on that state without a wait of their own.
  auto watching = start({"status", "--watch", "--wide", "--prefix", prefix_});
  // The blanks in the pattern allow for any column width; the reason has to give both the seconds
  // without a good answer and the number of time-outs.
  const std::regex error_row(R"(Joint_9 +MotorV2 +127\.7\.6\.19 +ERROR +down +.*no good answer for [0-9.]+ s: [0-9]+ time-outs.*)");
  ASSERT_TRUE(watching->wait_for_lines([&](const std::string& line) { return std::regex_match(line, error_row); }, 1,
                                       20s));
  // A watch ended by a signal reports the state it last saw: 4, because a device was in ERROR.
  EXPECT_EQ(stop_process(*watching), 4);

  const std::vector<std::string> args = {"status", "--prefix", prefix_, "--timeout", "15000"};
  std::vector<std::string> wide_args = args;
  wide_args.push_back("--wide");
  const CtlResult failing = run(wide_args);
  EXPECT_EQ(failing.status, 4) << describe(args, failing);
  ASSERT_GE(failing.out.size(), 7u) << describe(args, failing);
  EXPECT_EQ(failing.out[0].rfind("bridge ", 0), 0u) << describe(args, failing);
  EXPECT_NE(failing.out[0].find(" ERROR "), std::string::npos) << describe(args, failing);
  EXPECT_TRUE(std::regex_match(failing.out[3], std::regex(R"(last [0-9.]+ s:(  [0-9]+ requests for unknown devices)?)")))
      << describe(args, failing);
  EXPECT_EQ(failing.out[4].rfind("DEVICE ", 0), 0u) << describe(args, failing);
  // Every request taken from the bus has a column: the not sent and the refused too.
  EXPECT_TRUE(std::regex_search(failing.out[4], std::regex(" REQUESTS +EXCHANGES .* REPLACED +NOT_SENT +REFUSED +EXTRA ")))
      << describe(args, failing);
  // Joint_1 does answer, but a loaded machine may make some answers late, so WARN and slow are
  // accepted beside OK and up.
  EXPECT_TRUE(std::regex_match(failing.out[5], std::regex(R"(Joint_1 +MotorV2 +127\.7\.6\.11 +(OK|WARN) +(up|slow) .*)")))
      << describe(args, failing);
  EXPECT_TRUE(std::regex_match(failing.out[6], error_row)) << describe(args, failing);
  EXPECT_TRUE(own_lines(failing.err).empty()) << describe(args, failing);

  // The default table fits 100 columns: fewer columns, the reason on a line of its own.
  const CtlResult narrow = run(args);
  const std::string label = describe(args, narrow);
  EXPECT_EQ(narrow.status, 4) << label;
  ASSERT_GE(narrow.out.size(), 9u) << label;
  for (const std::string& line : narrow.out) EXPECT_LE(line.size(), 100u) << line << "\n" << label;
  EXPECT_EQ(narrow.out[1].rfind("config /", 0), 0u) << label;
  // A SHA-256 hash is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_TRUE(std::regex_match(narrow.out[2], std::regex("sha256 [0-9a-f]{64}"))) << label;
  EXPECT_TRUE(std::regex_match(
      narrow.out[5], std::regex("DEVICE +LEVEL +LINK +EXCHANGES +ANSWERS +TIMEOUTS +BAD +MEDIAN_MS +P99_MS +LAST_ANSWER")))
      << label;
  EXPECT_TRUE(std::regex_match(narrow.out[6], std::regex(R"(Joint_1 +(OK|WARN) +(up|slow) .*)"))) << label;
  // Searched for by name, because Joint_1 may have a reason line of its own when it is in WARN,
  // which would push Joint_9 down by one. If the row is missing, the index equals the number of
  // lines.
  const size_t row = std::find_if(narrow.out.begin(), narrow.out.end(),
                                  [](const std::string& line) { return line.rfind("Joint_9 ", 0) == 0; }) -
                     narrow.out.begin();
  // Covers both ways to fail: no row for Joint_9 at all, and a row with no reason line after it.
  ASSERT_LT(row + 1, narrow.out.size()) << label;
  // The second number is the answers, exactly 0 for a device played by nobody, while the exchanges
  // and time-outs go on counting.
  EXPECT_TRUE(std::regex_match(narrow.out[row], std::regex(R"(Joint_9 +ERROR +down +[0-9]+ +0 +[0-9]+ .*)"))) << label;
  EXPECT_TRUE(std::regex_match(narrow.out[row + 1],
                               std::regex(R"(  no good answer for [0-9.]+ s: [0-9]+ time-outs.*)")))
      << label;

  // Someone answers at Joint_9's address: no device is in ERROR any more.
  auto late_devsim = start_devsim({{"Joint_9", "MotorV2", "127.7.6.19"}});
  bool recovered = false;
  // The status turns only some time after the device begins to answer, so the same command is
  // repeated until it exits with 0: at most 20 runs, with half a second after each one that
  // failed.
  for (int attempt = 0; attempt < 20 && !recovered; ++attempt) {
    recovered = run(args).status == 0;
    if (!recovered) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(recovered);
}

// Needs no bridge. The whole output is compared as a vector, so one line more or less fails as
// well as a different version.
TEST_F(Bridgectl, VersionIsTheProjectsVersion) {
  const CtlResult result = run({"--version"});
  EXPECT_EQ(result.status, 0) << describe({"--version"}, result);
  EXPECT_EQ(result.out, std::vector<std::string>{std::string("bridgectl ") + BRIDGE_PROJECT_VERSION})
      << describe({"--version"}, result);
  EXPECT_TRUE(result.err.empty()) << describe({"--version"}, result);
}

// Takes the names from the type itself, so a member added to the struct is expected in the JSON
// without a change to this test. Sorted, because the comparison with sorted_keys() is about which
// members there are, not about their order.
template <class Struct>
std::vector<std::string> sorted_members() {
  std::vector<std::string> names;
  Talvex::for_each_member<Struct>([&names](std::uint32_t, const auto& member) { names.push_back(member.name); });
  std::sort(names.begin(), names.end());
  return names;
}

// The counterpart of sorted_members() for one JSON object: its own members only, not those of
// objects nested in it, which the caller checks one by one.
std::vector<std::string> sorted_keys(const Json::Value& object) {
  std::vector<std::string> keys = object.getMemberNames();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A device whose name is longer than a terminal is wide, played by nobody, beside a
// joint that devsim plays: the JSON document holds every member of the status, the
// default table clips what does not fit in 100 columns and the wide one does not.
TEST_F(Bridgectl, StatusAsJsonHasEveryMemberAndTheTableFits100Columns) {
  // "Joint_" and 110 letters make 116 characters, so the name alone is wider than the table's 100
  // columns.
  const std::string long_name = "Joint_" + std::string(110, 'L');
  ASSERT_NO_FATAL_FAILURE(start_with_absent_joint("127.7.8.", long_name));

  const std::vector<std::string> args = {"status", "--json", "--prefix", prefix_, "--timeout", "15000"};
  const CtlResult result = run(args);
  const std::string label = describe(args, result);
  // Either status is right: this test does not wait for the absent joint, which may or may not
  // have reached ERROR when bridgectl asks.
  ASSERT_TRUE(result.status == 0 || result.status == 4) << label;
  ASSERT_EQ(result.out.size(), 1u) << label;
  const Json::Value status = Json::parse_string(result.out[0]);
  ASSERT_TRUE(status.isObject()) << label;
  EXPECT_EQ(sorted_keys(status), sorted_members<Talvex::BridgeStatus>()) << label;
  EXPECT_EQ(status["state"].asString(), "running") << label;
  EXPECT_EQ(status["version"].asString(), BRIDGE_PROJECT_VERSION) << label;
  EXPECT_EQ(status["config_sha256"].asString().size(), 64u) << label;
  // Fails for a timestamp written as a quoted string, which a reader would have to convert first.
  EXPECT_TRUE(status["timestamp"].isUInt64()) << label;
  ASSERT_TRUE(status["devices"].isArray()) << label;
  ASSERT_EQ(status["devices"].size(), 2u) << label;
  std::set<std::string> names;
  for (const Json::Value& device : status["devices"]) {
    names.insert(device["name"].asString());
    EXPECT_EQ(sorted_keys(device), sorted_members<Talvex::DeviceStatus>()) << label;
    for (const char* activity : {"last_period", "since_start"}) {
      EXPECT_EQ(sorted_keys(device[activity]), sorted_members<Talvex::DeviceActivity>()) << activity << "\n" << label;
    }
  }
  // Together with the count of 2 above, this shows that both devices are there once and that JSON
  // carries the long name unshortened.
  EXPECT_EQ(names, (std::set<std::string>{"Joint_1", long_name})) << label;

  // Any JSON reader takes it: Python's, as a script would pipe it.
  ProcessOptions piped;
  // Builds its own shell command because it needs a pipe: the program's path arrives as $0 and the
  // prefix as $1, both quoted. The exit status of a pipe is that of its last command, so the check
  // below is on Python's verdict, not on bridgectl's status, which may be 4.
  piped.args = {"-c", "\"$0\" status --json --prefix \"$1\" --timeout 15000 | python3 -m json.tool",
                bridgectl_program(), prefix_};
  ChildProcess tool("/bin/sh", piped);
  ASSERT_EQ(tool.wait_exit(30s), 0) << describe({"(json.tool)"}, CtlResult{0, tool.lines(), {}});
  std::string indented;
  for (const std::string& line : tool.lines()) indented += line + "\n";
  const Json::Value reread = Json::parse_string(indented);
  // json.tool puts each member on a line of its own, so a full status with two devices takes many
  // lines.
  EXPECT_GT(tool.lines().size(), 40u) << indented;
  EXPECT_EQ(reread["devices"].size(), 2u) << indented;
  // Compared because it stays the same between the two runs, unlike the timestamp and the counts.
  EXPECT_EQ(reread["config_path"], status["config_path"]) << indented;

  const std::vector<std::string> table_args = {"status", "--prefix", prefix_, "--timeout", "15000"};
  const CtlResult table = run(table_args);
  ASSERT_FALSE(table.out.empty()) << describe(table_args, table);
  bool clipped = false;
  for (const std::string& line : table.out) {
    EXPECT_LE(line.size(), 100u) << line << "\n" << describe(table_args, table);
    // A clipped row fills the width exactly: 97 characters of the row, then three dots at indices
    // 97 to 99. A row cut shorter, or cut without the dots, leaves the flag false.
    if (line.rfind("Joint_LLL", 0) == 0) clipped = line.size() == 100 && line.substr(97) == "...";
  }
  EXPECT_TRUE(clipped) << describe(table_args, table);

  std::vector<std::string> wide_args = table_args;
  wide_args.push_back("--wide");
  const CtlResult wide = run(wide_args);
  const auto full_row = std::find_if(wide.out.begin(), wide.out.end(), [&](const std::string& line) {
    // In the wide table the longest name sets the column's width, so two blanks follow it
    // directly; the address after it shows that nothing was cut.
    return line.rfind(long_name + "  MotorV2  127.7.8.19  ", 0) == 0;
  });
  EXPECT_NE(full_row, wide.out.end()) << describe(wide_args, wide);
}

// Checks that echo prints the chosen members and no others, and that echo and hz both close with a
// summary whose numbers agree with what was printed before. echo writes its summary to standard
// error, which keeps standard output pure JSON; hz writes its own to standard output.
TEST_F(Bridgectl, EchoPrintsTheChosenFieldsAndEchoAndHzEndWithASummary) {
  ASSERT_NO_FATAL_FAILURE(start_robot(3, false));
  const std::string topic = prefix_ + "pvc_state";
  struct Case {
    std::vector<std::string> fields;  // the --field options
    std::vector<std::string> members;
  };
  // The rows cover a single name, a list with commas joined by a second option in the --field=
  // form, and repeated options. The order of the output follows the options: status comes before
  // source in the last row although a full response has source first.
  const Case cases[] = {
      {{"--field", "position"}, {"position"}},
      {{"--field", "source,position", "--field=velocity"}, {"source", "position", "velocity"}},
      {{"--field", "status", "--field", "source"}, {"status", "source"}},
  };
  // The topic goes into the pattern unescaped, which works because the prefix consists of letters,
  // digits, underscores and a slash. A dash is accepted in place of the rate.
  const std::regex summary("bridgectl: summary: 3 responses over [0-9]+\\.[0-9]{3} s, ([0-9]+\\.[0-9]{2}|-) Hz on " +
                           topic);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"echo", "pvc_state", "--prefix", prefix_, "--count", "3", "--timeout", "20000"};
    args.insert(args.end(), c.fields.begin(), c.fields.end());
    const CtlResult result = run(args);
    const std::string label = describe(args, result);
    ASSERT_EQ(result.status, 0) << label;
    ASSERT_EQ(result.out.size(), 3u) << label;
    for (const std::string& line : result.out) {
      EXPECT_EQ(keys_in_order(line), c.members) << label;
      const Json::Value response = Json::parse_string(line);
      // Counts the members of the parsed object, so that one whose name keys_in_order() cannot
      // match would still be noticed.
      EXPECT_EQ(response.size(), c.members.size()) << label;
      if (response.isMember("source")) {
        EXPECT_EQ(response["source"].asString().rfind("Joint_", 0), 0u) << label;
      }
      if (response.isMember("position")) {
        EXPECT_TRUE(response["position"].isNumeric()) << label;
      }
    }
    const std::vector<std::string> own = own_lines(result.err);
    ASSERT_EQ(own.size(), 1u) << label;
    EXPECT_TRUE(std::regex_match(own[0], summary)) << label;
  }

  // Ended by a signal: the summary counts every line printed.
  auto following = start({"echo", topic, "pvc_state", "--field", "source"});
  // Takes any line: what is printed was checked above, and here only their number matters.
  ASSERT_TRUE(following->wait_for_lines([](const std::string&) { return true; }, 4, 20s));
  EXPECT_EQ(stop_process(*following), 0);
  // Read after the process has ended, since the summary is the last thing it writes, and before
  // start() is called again below, which changes started_err_.
  const std::vector<std::string> own = own_lines(read_lines(started_err_));
  ASSERT_EQ(own.size(), 1u) << describe({"(echo until SIGINT)"}, CtlResult{0, following->lines(), own});
  // The expected number is taken from the lines received, since nobody can say how many echo
  // prints before the signal reaches it.
  EXPECT_EQ(own[0].rfind("bridgectl: summary: " + std::to_string(following->lines().size()) + " responses over ", 0),
            0u)
      << describe({"(echo until SIGINT)"}, CtlResult{0, following->lines(), own});

  // hz: after its reports, per source, how many, over how long and at what rate.
  const std::regex source_summary(R"(summary: (Joint_[12]): ([0-9]+) responses over [0-9]+\.[0-9]{3} s, ([0-9]+\.[0-9]{2}) Hz)");
  // Used for hz ended by --count and by a signal. It wants one closing line for each motor and
  // nothing after them.
  const auto check_hz_summary = [&](const std::vector<std::string>& lines, const std::string& label) {
    std::set<std::string> sources;
    // The index of the first summary line, or the number of lines when there is none. With 10
    // lines and summaries at 8 and 9 it is 8, and 8 + 2 equals 10; a report between or after the
    // summaries, or a missing summary, breaks the equation.
    size_t first = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch match;
      if (!std::regex_match(lines[i], match, source_summary)) continue;
      first = std::min(first, i);
      sources.insert(match[1]);
      // More than one response, since a rate needs a span between at least two.
      EXPECT_GT(std::stoll(match[2]), 1) << label;
      EXPECT_GT(std::stod(match[3]), 0.0) << label;
    }
    EXPECT_EQ(sources, (std::set<std::string>{"Joint_1", "Joint_2"})) << label;
    // The summary comes last.
    EXPECT_EQ(first + 2, lines.size()) << label;
  };
  const std::vector<std::string> hz_args = {"hz", topic, "pvc_state", "--count", "2"};
  const CtlResult reports = run(hz_args);
  ASSERT_EQ(reports.status, 0) << describe(hz_args, reports);
  check_hz_summary(reports.out, describe(hz_args, reports));

  auto hz = start({"hz", topic, "pvc_state"});
  ASSERT_TRUE(hz->wait_for_lines([](const std::string& line) { return line.find(" Hz, latency") != std::string::npos; },
                                 4, 20s));
  EXPECT_EQ(stop_process(*hz, SIGTERM), 0);
  check_hz_summary(hz->lines(), describe({"(hz until SIGTERM)"}, CtlResult{0, hz->lines(), {}}));
}

// A set-point five times at 20 Hz: every request sent is printed, the responses are
// counted, and the joint ends where the set-point put it. Without --count it goes on
// until a signal and still tells what it sent.
TEST_F(Bridgectl, PubPublishesAtARateAndCountsTheResponses) {
  ASSERT_NO_FATAL_FAILURE(start_robot(9, false));
  const std::vector<std::string> args = {"pub",    "position_control", "Joint_1", "position=0.25", "reply_enable=true",
                                         "--rate", "20",               "--count", "5",             "--prefix",
                                         prefix_,  "--timeout",        "15000"};
  const CtlResult result = run(args);
  const std::string label = describe(args, result);
  ASSERT_EQ(result.status, 0) << label;
  // Five lines for the requests and one with the totals.
  ASSERT_EQ(result.out.size(), 6u) << label;
  // The printed request has all its fields in order; those not given on the command line appear
  // with the value 0.
  const std::string request =
      R"({"target":"Joint_1","reply_enable":true,"position":0.25,"velocity_ff":0,"current_ff":0})";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result.out[i], "sent " + std::to_string(i + 1) + " " + request) << label;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.out[5], match, std::regex("5 sent, ([0-9]+) responses? from Joint_1"))) << label;
  // A response to each request is not promised at this rate, so any number from 1 to 5 passes;
  // more than were sent would be a miscount.
  EXPECT_GE(std::stoi(match[1]), 1) << label;
  EXPECT_LE(std::stoi(match[1]), 5) << label;
  EXPECT_TRUE(own_lines(result.err).empty()) << label;

  // Asks the joint itself through another kind, which shows that the set-point reached the device
  // and was not just echoed in a reply.
  const CtlResult read_back = run({"call", "pvc_state", "Joint_1", "--prefix", prefix_, "--timeout", "15000"});
  ASSERT_EQ(read_back.status, 0) << describe({"(read back)"}, read_back);
  EXPECT_FLOAT_EQ(Json::parse_string(read_back.out.at(0))["position"].asFloat(), 0.25f);

  auto publishing = start({"pub", "motor_control", "Joint_2", "control_word=15", "--rate", "50", "--prefix", prefix_,
                           "--timeout", "15000"});
  // The third request shows that the publishing repeats; the signal then comes at an arbitrary
  // moment, so the totals are compared with the lines and not with a fixed number.
  ASSERT_TRUE(publishing->wait_for_line("sent 3 {\"target\":\"Joint_2\",\"control_word\":15}", 20s));
  EXPECT_EQ(stop_process(*publishing, SIGTERM), 0);
  // match keeps iterators into the last of these strings, so the copy has to live as long as match
  // is read.
  const std::vector<std::string> lines = publishing->lines();
  ASSERT_FALSE(lines.empty());
  // The closing line reads "N sent, ...", which starts with a digit, so it is not counted among
  // the requests.
  const long long sent = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("sent ", 0) == 0;
  });
  ASSERT_TRUE(std::regex_match(lines.back(), match, std::regex("([0-9]+) sent, ([0-9]+) responses? from Joint_2")))
      << lines.back();
  EXPECT_EQ(std::stoll(match[1]), sent);
  EXPECT_GE(sent, 3);
  EXPECT_LE(std::stoll(match[2]), sent);
}

// A bridge on a domain of its own, with Joint_9 gone: every command finds it there with
// --domain, and status says on which domain it looked when it finds nothing.
TEST_F(Bridgectl, EveryCommandMeetsTheBridgeOnItsDomain) {
  ASSERT_NO_FATAL_FAILURE(start_with_absent_joint("127.7.9.", "Joint_9", 7));

  // Waits for Joint_9 to turn ERROR, so that the status case in the table below can expect exit
  // status 4 and not 0.
  auto watching = start({"status", "--watch", "--prefix", prefix_, "--domain", "7"});
  ASSERT_TRUE(watching->wait_for_lines(
      [](const std::string& line) { return std::regex_match(line, std::regex(R"(Joint_9 +ERROR .*)")); }, 1,
      20s));
  EXPECT_EQ(stop_process(*watching), 4);

  // line is the beginning of a line on standard output in the first table, and the whole line on
  // standard error in the second.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // what one line of standard output starts with
  };
  // --domain is given in both forms, as a separate word and with an equals sign. Only status
  // reflects Joint_9 in its exit status; the other commands succeed beside it.
  const Case cases[] = {
      {{"status", "--prefix", prefix_, "--domain", "7", "--timeout", "15000"}, 4, "Joint_9 "},
      {{"list", "--prefix", prefix_, "--domain=7", "--timeout", "15000"}, 0, "participant "},
      {{"call", "pvc_state", "Joint_1", "--prefix", prefix_, "--domain", "7", "--timeout", "15000"}, 0, "{"},
      {{"echo", "pvc_state", "--prefix", prefix_, "--domain", "7", "--count", "1", "--timeout", "15000"}, 0, "{"},
      {{"hz", "pvc_state", "--prefix", prefix_, "--domain", "7", "--count", "1"}, 0, "Joint_1: "},
  };
  for (const Case& c : cases) {
    const CtlResult result = run(c.args);
    const std::string label = describe(c.args, result);
    EXPECT_EQ(result.status, c.status) << label;
    EXPECT_TRUE(std::any_of(result.out.begin(), result.out.end(),
                            [&](const std::string& line) { return line.rfind(c.line, 0) == 0; }))
        << label;
    // Nothing on standard error but echo's summary.
    for (const std::string& line : own_lines(result.err)) EXPECT_EQ(line.rfind("bridgectl: summary: ", 0), 0u) << label;
  }

  // Participants of different DDS domains do not discover each other, so the bridge on domain 7
  // does not exist for these two runs: the first looks on the default domain 0, the second on 8.
  const Case elsewhere[] = {
      {{"status", "--prefix", prefix_, "--timeout", "1500"}, 3,
       "bridgectl: no status on " + prefix_ + "bridge_status within 1500 ms (nothing publishes it on domain 0)"},
      {{"list", "--prefix", prefix_, "--domain", "8", "--timeout", "1500"}, 3,
       "bridgectl: nothing publishes " + prefix_ + "bridge_status within 1500 ms on domain 8"},
  };
  for (const Case& c : elsewhere) {
    const CtlResult result = run(c.args);
    const std::string label = describe(c.args, result);
    EXPECT_EQ(result.status, c.status) << label;
    // The whole line is compared here, not its beginning, so that the domain at the end of the
    // message is checked as well.
    EXPECT_EQ(own_lines(result.err), std::vector<std::string>{c.line}) << label;
  }
}

// Compares what bridgectl discovers on the bus with what the configured workers should offer: the
// direction, the type and the encodings of each topic. The bridge reads requests in both encodings
// and writes in XCDR1.
TEST_F(Bridgectl, ListShowsTheBridgesTopicsWithTypesAndEncodings) {
  ASSERT_NO_FATAL_FAILURE(start_robot(7, false));
  const std::vector<std::string> args = {"list", "--prefix", prefix_, "--timeout", "15000"};
  const CtlResult result = run(args);
  ASSERT_EQ(result.status, 0) << describe(args, result);
  ASSERT_FALSE(result.out.empty()) << describe(args, result);
  EXPECT_EQ(result.out[0].rfind("participant ", 0), 0u) << describe(args, result);
  // Each row is put together again with single blanks, so that the column widths do not matter.
  // The total expected at the end is 1 + 2 * 9 = 19: the status, and a request and a response
  // topic for nine of the ten workers.
  std::set<std::string> rows;
  for (size_t i = 1; i < result.out.size(); ++i) {
    std::istringstream words(result.out[i]);
    std::string topic, type, direction, encodings;
    words >> topic >> type >> direction >> encodings;
    rows.insert(topic + " " + type + " " + direction + " " + encodings);
  }
  for (const char* row : {"bridge_status Talvex::BridgeStatus writer XCDR1",
                          "pvc_state/request Talvex::PVCStateRequest reader XCDR1,XCDR2",
                          "pvc_state/response Talvex::PVCStateResponse writer XCDR1",
                          "pid_imm_set/request Talvex::PIDIMMSetRequest reader XCDR1,XCDR2"}) {
    EXPECT_EQ(rows.count(prefix_ + row), 1u) << row << "\n" << describe(args, result);
  }
  // The status topic, and two topics for each worker but the IMU's (no IMU mode).
  EXPECT_EQ(rows.size(), 19u) << describe(args, result);
}

}  // namespace
