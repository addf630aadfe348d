// The bridge as its service runs it, where no service manager runs to apply the unit:
// as an unprivileged user (nobody, with the group dialout) under the unit's file-system,
// /proc and privilege settings (support/service_sandbox.sh), traced with strace, so that
// every system call and socket family it used is held against the unit's
// SystemCallFilter= and RestrictAddressFamilies=. It must still answer a set-point and
// read the IMU's line, a pseudo-terminal of the group dialout like a serial adapter.
#include "sim_robot.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

const char* const kUser = "nobody";
const char* const kGroup = "nogroup";

std::string sandbox_script() { return std::string(BRIDGE_TESTS_DIR) + "/support/service_sandbox.sh"; }

std::vector<std::string> output_of(const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = args;
  ChildProcess child(program, options);
  EXPECT_EQ(child.wait_exit(30s), 0) << program;
  return child.lines();
}

// The system calls a systemd filter set holds, its nested sets expanded.
std::set<std::string> filter_set(const std::string& name) {
  std::set<std::string> calls;
  for (const std::string& line : output_of("/usr/bin/systemd-analyze", {"syscall-filter", name})) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || start == 0 || line[start] == '#') continue;
    const std::string entry = line.substr(start);
    if (entry[0] == '@') {
      for (const std::string& call : filter_set(entry)) calls.insert(call);
    } else {
      calls.insert(entry);
    }
  }
  return calls;
}

// The unit's values of `key`, each line's words, from the unit as it is installed.
std::vector<std::string> unit_words(const std::string& key) {
  std::ifstream unit(std::string(BRIDGE_SOURCE_DIR) + "/packaging/talvex-bridge.service.in");
  std::vector<std::string> words;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::istringstream values(line.substr(key.size() + 1));
    for (std::string word; values >> word;) words.push_back(word);
  }
  return words;
}

// What the bridge's processes called, from strace -f output: the lines of the process
// that executed `program` from its execve on, and of every thread it and they created.
struct Trace {
  std::set<std::string> calls;
  std::set<std::string> families;  // first argument of socket() and socketpair()
  pid_t bridge = 0;
};

Trace read_trace(const std::string& path, const std::string& program) {
  Trace trace;
  std::set<long> traced;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    long pid = 0;
    std::string head;
    if (!(words >> pid >> head)) continue;
    if (traced.count(pid) == 0) {
      if (head.rfind("execve(\"" + program + "\"", 0) == 0 && line.size() > 4 &&
          line.compare(line.size() - 4, 4, " = 0") == 0) {
        traced.insert(pid);
        trace.bridge = static_cast<pid_t>(pid);
      }
      continue;
    }
    if (head == "<..." && !(words >> head)) continue;  // "<... clone3 resumed>"
    if (head.rfind("+++", 0) == 0 || head.rfind("---", 0) == 0) continue;
    const std::string name = head.substr(0, head.find('('));
    if (name.empty()) continue;
    trace.calls.insert(name);
    const auto result = line.rfind(" = ");
    if ((name == "clone" || name == "clone3" || name == "fork" || name == "vfork") && result != std::string::npos) {
      traced.insert(std::atol(line.c_str() + result + 3));
    }
    if ((name == "socket" || name == "socketpair") && head.size() > name.size() + 1) {
      const std::string args = line.substr(line.find('(') + 1);
      trace.families.insert(args.substr(0, args.find_first_of(",)")));
    }
  }
  return trace;
}

// The one child of `pid`; 0 when it has none or several.
pid_t only_child(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children.size() == 1 ? children[0] : 0;
}

class ServiceSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = test_folder("sandbox");
    state_ = folder_ + "/state";
    std::filesystem::create_directories(state_);
    const passwd* user = getpwnam(kUser);
    const group* dialout = getgrnam("dialout");
    ASSERT_TRUE(user != nullptr && dialout != nullptr) << "no user " << kUser << " or group dialout";
    // The unit's StateDirectory=: the service's own, of mode 0700.
    ASSERT_EQ(chown(state_.c_str(), user->pw_uid, user->pw_gid), 0);
    ASSERT_EQ(chmod(state_.c_str(), 0700), 0);
    dialout_ = dialout->gr_gid;
  }

  // `command` as the service's user under the sandbox, traced with strace -f into `trace`
  // when that is given.
  std::unique_ptr<ChildProcess> sandboxed(std::vector<std::string> command, const std::string& trace = "") {
    ProcessOptions options;
    options.env["BRIDGE_CONFIG_FILE"] = state_ + "/bridge_config.json";
    options.merge_stderr = true;
    std::string program = sandbox_script();
    if (!trace.empty()) {
      options.args = {"-f", "-qq", "-o", trace, program};
      program = "/usr/bin/strace";
      // LeakSanitizer cannot work under a tracer; every other test of the bridge has it.
      if (const char* asan = std::getenv("ASAN_OPTIONS")) options.env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    }
    options.args.insert(options.args.end(), {state_, kUser, kGroup});
    options.args.insert(options.args.end(), command.begin(), command.end());
    return std::make_unique<ChildProcess>(program, options);
  }

  std::string folder_;
  std::string state_;
  gid_t dialout_ = 0;
};

std::string printed(const ChildProcess& process) {
  std::string text;
  for (const std::string& line : process.lines()) text += "  | " + line + "\n";
  return text;
}

// What the sandbox gives, seen from inside: the user, the mask, a read-only tree
// outside the state folder, no /proc/sys, no capability.
TEST_F(ServiceSandbox, CommandsRunAsTheServicesUserWithTheUnitsLimits) {
  const std::string outside = std::string(BRIDGE_SOURCE_DIR) + "/sandbox_probe";
  auto probe = sandboxed({"/bin/sh", "-c",
                          "id -un; id -Gn; umask; touch written && echo state writable; touch '" + outside +
                              "' || echo tree read-only; test -e /proc/sys || echo no /proc/sys; "
                              "grep -E '^(CapBnd|NoNewPrivs):' /proc/self/status"});
  EXPECT_EQ(probe->wait_exit(30s), 0) << printed(*probe);
  const std::vector<std::string> expected = {
      kUser, std::string(kGroup) + " dialout", "0077", "state writable", "tree read-only", "no /proc/sys",
      "CapBnd:\t0000000000000000", "NoNewPrivs:\t1"};
  std::vector<std::string> seen;
  for (const std::string& line : probe->lines()) {
    if (line.find("touch:") == std::string::npos) seen.push_back(line);
  }
  EXPECT_EQ(seen, expected) << printed(*probe);
  EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST_F(ServiceSandbox, BridgeAnswersAndReadsTheImuAsTheServicesUserWithinTheUnitsLimits) {
  const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", "127.7.1.11"}};
  auto devsim = start_devsim(devices);
  Imusim imusim = start_imusim({"--rate", "1000"});
  ASSERT_FALSE(imusim.port.empty());
  // As a serial adapter's node is: root's, of the group dialout, mode 0660.
  ASSERT_EQ(chown(imusim.port.c_str(), 0, dialout_), 0);
  ASSERT_EQ(chmod(imusim.port.c_str(), 0660), 0);

  Json::Value config;
  config["topic_prefix"] = "sandbox/";
  config["devices"] = device_section(devices);
  Json::Value& imu = config["devices"]["IMU_1"];
  imu["type"] = "IMU";
  imu["serial_port"] = imusim.port;
  imu["baud_rate"] = 921600;
  imu["sleep_microseconds"] = 1000;
  config["workers"].append(worker("PositionControlWorker", "position_control"));
  config["workers"].append(worker("IMUStateWorker", "imu_state"));
  write_config(config, state_);

  const std::string bridge_program = built_program("Bridge/src/bridge");
  const std::string trace_path = folder_ + "/trace";
  auto bridge = sandboxed({bridge_program, "use_imu"}, trace_path);
  ASSERT_TRUE(wait_running(*bridge));

  const std::string ctl = built_program("tools/bridgectl/bridgectl");
  struct Call {
    std::vector<std::string> args;
    std::string answer;  // in the response line
  };
  const Call calls[] = {
      {{"position_control", "Joint_1", "position=1.25", "reply_enable=true"}, "\"position\":1.25"},
      {{"imu_state", "IMU_1"}, "\"source\":\"IMU_1\""},
  };
  for (const Call& call : calls) {
    std::vector<std::string> command = {ctl, "call"};
    command.insert(command.end(), call.args.begin(), call.args.end());
    command.insert(command.end(), {"--prefix", "sandbox/", "--timeout", "20000"});
    auto client = sandboxed(command);
    EXPECT_EQ(client->wait_exit(60s), 0) << printed(*client) << "bridge:\n" << printed(*bridge);
    EXPECT_EQ(client->count_lines("\"status\":\"OK\""), 1u) << printed(*client);
    EXPECT_EQ(client->count_lines(call.answer), 1u) << printed(*client);
  }

  // The bridge itself (strace, then unshare, then the bridge: pid 1 of its namespace)
  // takes the signal; unshare and strace end after it.
  const pid_t bridge_pid = only_child(only_child(bridge->pid()));
  ASSERT_GT(bridge_pid, 0);
  ASSERT_EQ(kill(bridge_pid, SIGINT), 0);
  EXPECT_EQ(bridge->wait_exit(30s), 0) << printed(*bridge);

  const Trace trace = read_trace(trace_path, bridge_program);
  EXPECT_EQ(trace.bridge, bridge_pid) << "no execve of " << bridge_program << " in " << trace_path;
  std::set<std::string> allowed;
  std::set<std::string> denied;
  for (const std::string& entry : unit_words("SystemCallFilter")) {
    const bool deny = entry[0] == '~';
    const std::string name = deny ? entry.substr(1) : entry;
    for (const std::string& call : name[0] == '@' ? filter_set(name) : std::set<std::string>{name}) {
      (deny ? denied : allowed).insert(call);
    }
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_GT(trace.calls.size(), 20u);
  for (const std::string& call : trace.calls) {
    EXPECT_TRUE(allowed.count(call) == 1 && denied.count(call) == 0) << call << " is outside the unit's filter";
  }
  const std::vector<std::string> families = unit_words("RestrictAddressFamilies");
  EXPECT_EQ(trace.families.count("AF_INET"), 1u);
  for (const std::string& family : trace.families) {
    EXPECT_NE(std::find(families.begin(), families.end(), family), families.end())
        << family << " is outside the unit's address families";
  }
  EXPECT_EQ(stop_process(*devsim), 0);
}

}  // namespace
