// The bridge's command line: --help, --version and --check-config are words of their
// own; every other argument keeps its old meaning, the IMU mode.
#include "process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace test_support;

namespace {

class BridgeCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "bridge_cli_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir_.c_str(), 0755);
    // An IMU device of an unknown type fails start-up exactly when IMU mode selects it.
    config_ = dir_ + "/config.json";
    std::ofstream(config_) << R"({"devices": {"IMU_1": {"type": "Bogus"}}})";
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, ProcessOptions options = {}) {
    options.args = std::move(args);
    options.env["BRIDGE_CONFIG_FILE"] = config_;
    options.working_directory = dir_;
    return std::make_unique<ChildProcess>(built_program("Bridge/src/bridge"), options);
  }

  std::string dir_;
  std::string config_;
};

TEST_F(BridgeCommandLine, HelpAndVersionPrintAndExitZero) {
  auto help = start({"--help"});
  EXPECT_EQ(help->wait_exit(10s), 0);
  const auto lines = help->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Usage: bridge [use_imu]");
  EXPECT_EQ(help->count_lines("--check-config [FILE]"), 2u);

  auto version = start({"--version", "use_imu"});
  EXPECT_EQ(version->wait_exit(10s), 0);
  EXPECT_EQ(version->lines(), (std::vector<std::string>{std::string(BRIDGE_PACKAGE_NAME) + " " + BRIDGE_VERSION}));
}

TEST_F(BridgeCommandLine, CheckConfigTakesOneFile) {
  ProcessOptions options;
  options.merge_stderr = true;
  auto bridge = start({"--check-config", config_, "use_imu"}, options);
  EXPECT_EQ(bridge->wait_exit(10s), 2);
  const auto lines = bridge->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "bridge: --check-config takes one file, not also 'use_imu'");
  EXPECT_EQ(bridge->count_lines("Usage: bridge [use_imu]"), 1u);
}

// An option the bridge does not know must not start a second bridge beside the service.
TEST_F(BridgeCommandLine, AnUnknownOptionPrintsTheUsageAndExitsTwo) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--HELP"}, {"--version "}, {"--check-configuration"}, {"--check-config=config.json"},
      {"--use-imu"}, {"-"}, {"no_imu", "--help"}, {"use_imu", "-v"},
  };
  for (const std::vector<std::string>& args : cases) {
    ProcessOptions options;
    options.merge_stderr = true;
    auto bridge = start(args, options);
    EXPECT_EQ(bridge->wait_exit(10s), 2) << args.back();
    const auto lines = bridge->lines();
    ASSERT_FALSE(lines.empty()) << args.back();
    EXPECT_EQ(lines[0], "bridge: unknown option '" + args.back() + "'");
    EXPECT_EQ(bridge->count_lines("Usage: bridge [use_imu]"), 1u) << args.back();
    EXPECT_EQ(bridge->count_lines("Application has running..."), 0u) << args.back();
  }
}

TEST_F(BridgeCommandLine, OtherArgumentsStayTheImuMode) {
  struct Case {
    std::vector<std::string> args;
    bool imu_mode;
  };
  const Case cases[] = {
      {{"USE_IMU"}, false},
      {{"no_imu", "use_imu"}, false},
      {{"use_imu", "anything"}, true},
  };
  for (const Case& c : cases) {
    auto bridge = start(c.args);
    if (c.imu_mode) {
      EXPECT_EQ(bridge->wait_exit(20s), 1) << c.args[0];
      EXPECT_EQ(bridge->count_lines("Failed to create DeviceInstance by json: [name = IMU_1]"), 1u) << c.args[0];
    } else {
      EXPECT_TRUE(bridge->wait_for_line("Application has running...", 20s)) << c.args[0];
      bridge->send_signal(SIGINT);
      EXPECT_EQ(bridge->wait_exit(10s), 0) << c.args[0];
    }
  }
}

// The locked size of a running process, from /proc.
long locked_kilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(BridgeCommandLine, LocksMemoryOnlyWhenAsked) {
  std::ofstream(config_) << R"({"devices": {}})";
  for (const char* request : {"1", "0", ""}) {
    ProcessOptions options;
    options.env["BRIDGE_LOCK_MEMORY"] = std::string(request);
    auto bridge = start({}, options);
    ASSERT_TRUE(bridge->wait_for_line("Application has running...", 20s)) << request;
    const long locked = locked_kilobytes(bridge->pid());
    bridge->send_signal(SIGINT);
    EXPECT_EQ(bridge->wait_exit(10s), 0);
    const auto lines = bridge->lines();
    // After the line that says what runs.
    ASSERT_GE(lines.size(), 2u);
    if (std::string(request) == "1") {
      // Without the privilege or the limit to lock, the bridge says so and runs unlocked.
      if (lines[1] == "Memory locked.") {
        EXPECT_GT(locked, 1024) << "VmLck in kB";
      } else {
        EXPECT_EQ(lines[1].rfind("Failed to lock memory: ", 0), 0u) << lines[1];
        EXPECT_EQ(locked, 0);
      }
    } else {
      EXPECT_EQ(lines[1], "Application has running...") << "BRIDGE_LOCK_MEMORY=" << request;
      EXPECT_EQ(locked, 0) << "BRIDGE_LOCK_MEMORY=" << request;
    }
  }
}

}  // namespace
