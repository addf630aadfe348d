// A person's first day with the bridge, side by side: the mistakes a newcomer makes in
// the DDS profile file, the keys and the configuration, each with what the bridge (and
// bridgectl, or `bridge --check-config`) does about it: the exit status and the one line
// that names the file or member and the fix. The deeper tables of each refusal are in
// command_line_test, bus_access_test, config_check_test and application_test; this one
// is where they are all seen at once, and a correct file still passes and starts.
// The keys come from the test_keys fixture (support/make_test_keys.sh); devsim plays
// the one device that must answer.
#include "ctl_output.h"
#include "sim_robot.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <utility>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

const std::string kRunning = "Application has running...";

class FirstDayMistakes;
using Step = void (FirstDayMistakes::*)();

// One mistake. Texts may hold "{dir}" (the row's folder), "{file}" (its configuration
// file, {dir}/config.json), "{keys}" (the test keys' folder) and "{prefix}" (the
// row's topic prefix).
struct Mistake {
  Mistake(const char* mistake_name, Step mistake_step) : name(mistake_name), step(mistake_step) {}
  Mistake& config(std::string text) {
    config_text = std::move(text);
    return *this;
  }
  // Of start-up, and after the check's file.
  Mistake& args(std::vector<std::string> arguments) {
    run_args = std::move(arguments);
    return *this;
  }
  // The line that names the file or member and the fix.
  Mistake& line(std::string text) {
    expected_line = std::move(text);
    return *this;
  }
  // Start-up's, where it differs from the check's.
  Mistake& startup_line(std::string text) {
    expected_startup_line = std::move(text);
    return *this;
  }
  // FASTDDS_DEFAULT_PROFILES_FILE, written with `text` when one is given.
  Mistake& profile(std::string path, std::string text = "") {
    profile_path = std::move(path);
    profile_text = std::move(text);
    return *this;
  }

  const char* name;
  Step step;
  std::string config_text = R"({"devices": {}})";
  std::vector<std::string> run_args;
  std::string expected_line;
  std::string expected_startup_line;
  std::string profile_path;
  std::string profile_text;
};

std::ostream& operator<<(std::ostream& out, const Mistake& m) { return out << m.name; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string printed(const ChildProcess& process) {
  std::string text;
  for (const std::string& line : process.lines()) text += "  | " + line + "\n";
  return text;
}

class FirstDayMistakes : public ::testing::TestWithParam<Mistake> {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/'.
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    dir_ = testing::TempDir() + "first_day_" + std::to_string(getpid()) + "_" + test;
    ASSERT_TRUE(mkdir(dir_.c_str(), 0755) == 0 || errno == EEXIST) << dir_;
    file_ = dir_ + "/config.json";
    prefix_ = "first_day" + std::to_string(getpid()) + "/";
    const Mistake& m = GetParam();
    std::ofstream(file_) << fill(m.config_text);
    if (!m.profile_text.empty()) std::ofstream(fill(m.profile_path)) << m.profile_text;
  }

  std::string fill(std::string text) const {
    const std::pair<const char*, const std::string&> fields[] = {
        {"{dir}", dir_}, {"{file}", file_}, {"{keys}", keys_}, {"{prefix}", prefix_}};
    for (const auto& [field, value] : fields) text = replaced(text, field, value);
    return text;
  }

  // One of the project's programs on the row's configuration and profile; as nobody
  // when `as_nobody`, so that root, who reads every file, meets a file it may not read.
  std::unique_ptr<ChildProcess> run(const std::string& program, std::vector<std::string> args, bool as_nobody = false) {
    const Mistake& m = GetParam();
    ProcessOptions options;
    options.env["BRIDGE_CONFIG_FILE"] = file_;
    if (!m.profile_path.empty()) options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = fill(m.profile_path);
    options.working_directory = dir_;
    // The serial port's open errors go to standard error.
    options.merge_stderr = true;
    if (as_nobody) options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", built_program(program)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(as_nobody ? "/usr/bin/setpriv" : built_program(program), options);
  }
  std::unique_ptr<ChildProcess> start_up(bool as_nobody = false) {
    return run("Bridge/src/bridge", GetParam().run_args, as_nobody);
  }
  std::unique_ptr<ChildProcess> bridgectl(bool as_nobody = false) {
    return run("tools/bridgectl/bridgectl", {"call", "system_state", "Joint_1", "--timeout", "500"}, as_nobody);
  }

  // `bridge --check-config` on the row's file, to its end.
  void expect_check(int status, const std::vector<std::string>& lines) {
    std::vector<std::string> args = {"--check-config", file_};
    args.insert(args.end(), GetParam().run_args.begin(), GetParam().run_args.end());
    auto check = run("Bridge/src/bridge", args);
    EXPECT_EQ(check->wait_exit(20s), status) << printed(*check);
    EXPECT_EQ(check->lines(), lines);
  }

  // The bridge and bridgectl stop before their participant exists, naming the file.
  void profile_refused(bool as_nobody) {
    const std::string line = fill(GetParam().expected_line);
    auto bridge = start_up(as_nobody);
    auto ctl = bridgectl(as_nobody);
    EXPECT_EQ(bridge->wait_exit(20s), 1) << printed(*bridge);
    EXPECT_EQ(bridge->count_lines(line), 1u) << line << "\n" << printed(*bridge);
    EXPECT_EQ(bridge->count_lines("Failed to create dds context"), 1u) << printed(*bridge);
    // bridgectl's status for a usage error.
    EXPECT_EQ(ctl->wait_exit(20s), 2) << printed(*ctl);
    EXPECT_EQ(ctl->count_lines("bridgectl: " + line), 1u) << line << "\n" << printed(*ctl);
  }

  // The rows' steps.
 public:
  void ProfileRefused() { profile_refused(false); }

  void UnreadableProfileRefused() {
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv runs the unreadable case as nobody";
    }
    ASSERT_EQ(chmod(fill(GetParam().profile_path).c_str(), 0), 0);
    profile_refused(root);
  }

  // Start-up stops with status 1 and the line: the key is in the profile's security.
  void KeyRefused() {
    const std::string line = fill(GetParam().expected_line);
    auto bridge = start_up();
    EXPECT_EQ(bridge->wait_exit(20s), 1) << printed(*bridge);
    EXPECT_EQ(bridge->count_lines(line), 1u) << line << "\n" << printed(*bridge);
    EXPECT_EQ(bridge->count_lines("Failed to create dds context"), 1u) << printed(*bridge);
    auto ctl = bridgectl();
    EXPECT_EQ(ctl->wait_exit(20s), 1) << printed(*ctl);
    EXPECT_EQ(ctl->count_lines("bridgectl: " + line), 1u) << line << "\n" << printed(*ctl);
  }

  // The check fails with the line; start-up either refuses with status 1 or runs on and
  // logs the line once.
  void CheckAndStartUpRefuse() {
    const Mistake& m = GetParam();
    const std::string line = fill(m.expected_line);
    expect_check(1, {line, "Config file has 1 problem: " + file_});
    auto bridge = start_up();
    const std::string startup_line = m.expected_startup_line.empty() ? line : fill(m.expected_startup_line);
    // The line is printed before the bridge would run; one that runs is stopped at once.
    EXPECT_FALSE(bridge->wait_for_line(kRunning, 20s)) << printed(*bridge);
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(20s), 1) << printed(*bridge);
    EXPECT_EQ(bridge->count_lines(startup_line), 1u) << startup_line << "\n" << printed(*bridge);
  }

  void CheckRefusesStartUpLogsOnce() {
    const std::string line = fill(GetParam().expected_line);
    expect_check(1, {line, "Config file has 1 problem: " + file_});
    auto bridge = start_up();
    ASSERT_TRUE(wait_running(*bridge));
    EXPECT_EQ(stop_process(*bridge), 0) << printed(*bridge);
    EXPECT_EQ(bridge->count_lines(line), 1u) << line << "\n" << printed(*bridge);
  }

  void PassesAndStarts() {
    expect_check(0, {"Config file is valid: " + file_});
    auto bridge = start_up();
    ASSERT_TRUE(wait_running(*bridge));
    EXPECT_EQ(stop_process(*bridge), 0) << printed(*bridge);
    EXPECT_EQ(bridge->count_lines(" in config file: "), 0u) << printed(*bridge);
  }

  // Permissions made before the bridge published its status: the controller, on the bus
  // before the bridge as a robot's programs are (bus_access_test says why the order
  // matters to the handshake), still has its set-point answered.
  void AnsweredWithoutItsStatus() {
    const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", "127.13.0.1"}};
    auto devsim = start_devsim(devices);
    ProcessOptions call_options;
    call_options.args = {"call", "position_control", "Joint_1", "position=1.5", "reply_enable=true",
                         "--prefix", prefix_, "--timeout", "30000"};
    call_options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = keys_ + "/shm/controller/profile.xml";
    call_options.merge_stderr = true;
    auto call = std::make_unique<ChildProcess>(built_program("tools/bridgectl/bridgectl"), call_options);

    Json::Value config;
    config["dds_security"] = "required";
    config["topic_prefix"] = prefix_;
    config["devices"] = device_section(devices);
    config["workers"].append(worker("PositionControlWorker", "position_control"));
    auto bridge = launch_bridge(write_config(config, dir_), dir_, {},
                                {{"FASTDDS_DEFAULT_PROFILES_FILE", fill(GetParam().profile_path)}});
    ASSERT_TRUE(wait_running(*bridge));

    EXPECT_EQ(call->wait_exit(70s), 0) << printed(*call);
    const Json::Value response = last_printed_sample(call->lines());
    EXPECT_EQ(response["source"].asString(), "Joint_1") << printed(*call);
    EXPECT_EQ(response["status"].asString(), "OK") << printed(*call);
    EXPECT_FLOAT_EQ(response["position"].asFloat(), 1.5f) << printed(*call);
    EXPECT_EQ(stop_process(*bridge), 0) << printed(*bridge);
    const std::string line = fill(GetParam().expected_line);
    EXPECT_EQ(bridge->count_lines(line), 1u) << line << "\n" << printed(*bridge);
  }

 protected:
  std::string dir_;
  std::string file_;
  std::string prefix_;
  const std::string keys_ = std::string(BRIDGE_BINARY_DIR) + "/test-keys";
};

TEST_P(FirstDayMistakes, IsMetWithItsLine) {
  if (GetParam().profile_path.rfind("{keys}", 0) == 0) {
    ASSERT_EQ(access((keys_ + "/shm/bridge/profile.xml").c_str(), R_OK), 0)
        << "no test keys in " << keys_ << ": the ctest fixture test_keys makes them";
  }
  (this->*GetParam().step)();
}

const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
const std::string kProfiles =
    kXmlHead + R"(<dds><profiles><participant profile_name="p" is_default_profile="true"><rtps/></participant></profiles></dds>)";
const std::string kCannotUse = "Cannot use the DDS profiles file ";
const std::string kInFile = "' in config file: {file}: ";

const Mistake kMistakes[] = {
    Mistake("ProfilesFileMissing", &FirstDayMistakes::ProfileRefused)
        .profile("{dir}/missing.xml")
        .line(kCannotUse + "{dir}/missing.xml: No such file or directory"),
    Mistake("ProfilesFileUnreadable", &FirstDayMistakes::UnreadableProfileRefused)
        .profile("{dir}/shut.xml", kProfiles)
        .line(kCannotUse + "{dir}/shut.xml: Permission denied"),
    Mistake("ProfilesFileNotXml", &FirstDayMistakes::ProfileRefused)
        .profile("{dir}/profile.xml", kXmlHead + "<dds>\n<profiles>\n</dds>\n")
        .line(kCannotUse + "{dir}/profile.xml: not valid XML (XML_ERROR_MISMATCHED_ELEMENT at line 3)"),
    Mistake("PermissionsFromBeforeTheStatus", &FirstDayMistakes::AnsweredWithoutItsStatus)
        .profile("{keys}/shm/pre_status_bridge/profile.xml")
        .line("The bridge runs without its status: access control denies it writing {prefix}bridge_status. Grant "
              "it in the bridge's permissions"),
    Mistake("TwoDevicesOnOneIp", &FirstDayMistakes::CheckAndStartUpRefuse)
        .config(R"({"devices": {"Leg_01": {"type": "MotorV2", "ip": "127.0.0.5"},
                                "Leg_06": {"type": "MotorV2", "ip": "127.0.0.5"}}})")
        .line("Wrong value of member 'devices/Leg_06/ip" + kInFile +
              R"("127.0.0.5" is also the ip of devices/Leg_01: a request for either would reach the same device; )"
              "give each device its own address"),
    Mistake("MemberGivenTwice", &FirstDayMistakes::CheckAndStartUpRefuse)
        .config("{\"devices\": {\"J1\": {\"type\": \"MotorV2\", \"ip\": \"127.0.0.1\"},\n"
                "             \"J1\": {\"type\": \"Encoder\", \"ip\": \"127.0.0.2\"}}}")
        .line("Duplicate member 'devices/J1" + kInFile + "given at lines 1 and 2, and only the last would be read: keep one"),
    Mistake("BroadcastDeviceIp", &FirstDayMistakes::CheckAndStartUpRefuse)
        .config(R"({"devices": {"M": {"type": "MotorV2", "ip": "255.255.255.255"}}})")
        .line("Wrong value of member 'devices/M/ip" + kInFile +
              R"("255.255.255.255" is a broadcast address, which reaches every host of its network: give the )"
              "device's own address"),
    Mistake("BooleanPort", &FirstDayMistakes::CheckAndStartUpRefuse)
        .config(R"({"devices": {}, "protocol_json_port": true})")
        .line("Wrong value of member 'protocol_json_port" + kInFile + "true is not a port (a whole number from 1 to 65535)"),
    // Start-up runs on without the member, and says so once.
    Mistake("TypoInAMember", &FirstDayMistakes::CheckRefusesStartUpLogsOnce)
        .config(R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "topic": "p", "request_frq": 200}]})")
        .line("Unknown member 'workers/0/request_frq" + kInFile + "ignored; did you mean \"request_freq\"?"),
    // The watchdog's control word, meant as its safe command, beside another one.
    Mistake("WatchdogValueOfAnotherSafeCommand", &FirstDayMistakes::CheckAndStartUpRefuse)
        .config(R"({"devices": {"Leg_01": {"type": "MotorV2", "ip": "127.0.0.5"}},
                    "workers": [{"name": "RobotCycleWorker", "topic": "robot", "joints": ["Leg_01"],
                                 "watchdog": {"timeout_ms": 50, "safe_command": "zero_current", "control_word": 6}}]})")
        .line("Wrong value of member 'workers/0/watchdog/control_word" + kInFile +
              R"(it is read only with "safe_command": "control_word": remove it, or choose that safe command)")
        .startup_line("Wrong value of member 'watchdog/control_word' in config of worker RobotCycleWorker: it is "
                      R"(read only with "safe_command": "control_word": remove it, or choose that safe command)"),
    Mistake("ImuLineMissing", &FirstDayMistakes::CheckAndStartUpRefuse)
        .config(R"({"devices": {"IMU_1": {"type": "IMU", "serial_port": "/dev/talvex_no_line", "baud_rate": 115200}}})")
        .args({"use_imu"})
        .line("Wrong value of member 'devices/IMU_1/serial_port" + kInFile +
              "Error opening /dev/talvex_no_line: No such file or directory: start-up refuses an IMU whose line it "
              "cannot open; give the IMU's line, or \"optional\": true to start without it")
        .startup_line("Error opening /dev/talvex_no_line: No such file or directory"),
    Mistake("PrivateKeyReadableByOthers", &FirstDayMistakes::KeyRefused)
        .profile("{keys}/broken/readable_key/profile.xml")
        .line("Cannot start DDS Security: {keys}/broken/readable_key/key.pem (private key): group or others may "
              "read or write it: run chmod 600 {keys}/broken/readable_key/key.pem"),
    Mistake("CorrectFile", &FirstDayMistakes::PassesAndStarts)
        .config(R"({"devices": {"Leg_01": {"type": "MotorV2", "ip": "127.0.0.5"},
                                "Leg_06": {"type": "MotorV2", "ip": "127.0.0.6"}},
                    "protocol_json_port": 2333,
                    "workers": [{"name": "PositionControlWorker", "topic": "position_control"}]})"),
};

INSTANTIATE_TEST_SUITE_P(Rows, FirstDayMistakes, ::testing::ValuesIn(kMistakes),
                         [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.name); });

}  // namespace
