// The bridge's command line: --help, --version and --check-config are words of their
// own; every other argument keeps its old meaning, the IMU mode.
#include "loopback_profiles.h"
#include "process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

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

  // The last argument is named as an option the bridge does not take: the usage, exit
  // status 2, and no bridge.
  void expect_refused_option(const std::vector<std::string>& args) {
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

  std::string dir_;
  std::string config_;
};

TEST_F(BridgeCommandLine, HelpAndVersionPrintAndExitZero) {
  auto help = start({"--help"});
  EXPECT_EQ(help->wait_exit(10s), 0);
  const auto lines = help->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Usage: bridge [use_imu]");
  EXPECT_EQ(help->count_lines("--check-config [FILE [use_imu]]"), 2u);

  auto version = start({"--version", "use_imu"});
  EXPECT_EQ(version->wait_exit(10s), 0);
  EXPECT_EQ(version->lines(), (std::vector<std::string>{std::string(BRIDGE_PACKAGE_NAME) + " " + BRIDGE_VERSION}));
}

// After the file, the check reads the IMU mode and what follows it as start-up does:
// words that look like options are refused.
TEST_F(BridgeCommandLine, CheckConfigTakesAFileAndTheModeOfStartUp) {
  const std::vector<std::string> cases[] = {
      {"--check-config", "", "use_imu", "-v"},
      {"--check-config", "config.json", "--use-imu"},
      {"--check-config", "config.json", "use_imu", "x", "--help"},
  };
  for (const std::vector<std::string>& args : cases) expect_refused_option(args);

  // The IMU device of an unknown type is refused whatever the mode; a mode almost
  // use_imu is warned of as start-up warns of it.
  ProcessOptions options;
  options.merge_stderr = true;
  auto bridge = start({"--check-config", config_, "use-imu", "ignored"}, options);
  EXPECT_EQ(bridge->wait_exit(10s), 1);
  EXPECT_EQ(bridge->count_lines("IMU mode argument \"use-imu\" is not use_imu: the bridge runs without the IMU"), 1u);
  EXPECT_EQ(bridge->count_lines("Config file has 1 problem: " + config_), 1u);
}

// An option the bridge does not know must not start a second bridge beside the service.
TEST_F(BridgeCommandLine, AnUnknownOptionPrintsTheUsageAndExitsTwo) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--HELP"}, {"--version "}, {"--check-configuration"}, {"--check-config=config.json"},
      {"--use-imu"}, {"-"}, {"no_imu", "--help"}, {"use_imu", "-v"},
  };
  for (const std::vector<std::string>& args : cases) expect_refused_option(args);
}

TEST_F(BridgeCommandLine, OtherArgumentsStayTheImuMode) {
  struct Case {
    std::vector<std::string> args;
    bool imu_mode;
    bool warned;  // an argument almost use_imu: the run without the IMU says so
  };
  const Case cases[] = {
      {{"USE_IMU"}, false, true},
      {{"use-imu"}, false, true},
      {{"Use-Imu"}, false, true},
      {{"no_imu", "use_imu"}, false, false},
      {{"use_imu_please"}, false, false},
      {{"use_imu", "anything"}, true, false},
  };
  for (const Case& c : cases) {
    auto bridge = start(c.args);
    const std::string warning = "IMU mode argument \"" + c.args[0] +
                                "\" is not use_imu: the bridge runs without the IMU; give use_imu, exactly so, to use it";
    EXPECT_TRUE(bridge->wait_for_line("IMU mode", 20s)) << c.args[0];
    if (c.imu_mode) {
      EXPECT_EQ(bridge->wait_exit(20s), 1) << c.args[0];
      EXPECT_EQ(bridge->count_lines("Failed to create DeviceInstance by json: [name = IMU_1]"), 1u) << c.args[0];
    } else {
      EXPECT_TRUE(bridge->wait_for_line("Application has running...", 20s)) << c.args[0];
      bridge->send_signal(SIGINT);
      EXPECT_EQ(bridge->wait_exit(10s), 0) << c.args[0];
    }
    EXPECT_EQ(bridge->count_lines(warning), c.warned ? 1u : 0u) << c.args[0];
  }
}

// The locked size of a running process, from /proc.
long locked_kilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmLck:" has six characters, and stol skips the blanks after it and stops at the unit:
    // "VmLck:     2048 kB" gives 2048.
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  // No such line was found; -1 keeps that apart from a true 0, so the checks for 0 fail.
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

// A profile file the bridge and bridgectl are told to use, and cannot, stops them before
// their participant exists, with the file and the cause: never the middleware's defaults
// (an open bus on every interface) instead.
TEST_F(BridgeCommandLine, AProfileFileThatCannotBeUsedStopsBridgeAndBridgectl) {
  std::ofstream(config_) << R"({"devices": {}})";
  const std::string good = test_profile("fastdds_loopback_udp.xml");
  ASSERT_EQ(fastdds_profile_leaves_loopback(good), "");
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
  const std::string profile = dir_ + "/profile.xml";
  const std::string shut = dir_ + "/shut.xml";
  std::ofstream(shut) << std::ifstream(good).rdbuf();
  ASSERT_EQ(chmod(shut.c_str(), 0), 0);
  // Root reads a file whatever its mode, so the unreadable file is read as nobody.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv runs the unreadable case as nobody";
  }
  const std::string stray = dir_ + "/DEFAULT_FASTDDS_PROFILES.xml";
  const auto cannot_use = [](const std::string& path, const std::string& cause) {
    return "Cannot use the DDS profiles file " + path + ": " + cause;
  };

  struct Case {
    const char* what;
    std::string path;
    std::string text;  // written to the path when not empty
    std::string line;  // empty: accepted
    bool as_nobody = false;
    bool stray = false;         // a DEFAULT_FASTDDS_PROFILES.xml in the working directory
    bool skip_default = false;  // SKIP_DEFAULT_XML_FILE=1
  };
  const Case cases[] = {
      {"a missing file", dir_ + "/missing.xml", "", cannot_use(dir_ + "/missing.xml", "No such file or directory")},
      {"a file its user cannot read", shut, "", cannot_use(shut, "Permission denied"), root},
      {"a folder", dir_, "", cannot_use(dir_, "Is a directory")},
      {"a file that is not XML", profile, head + "<dds>\n<profiles>\n</dds>\n",
       cannot_use(profile, "not valid XML (XML_ERROR_MISMATCHED_ELEMENT at line 3)")},
      {"XML that is no profiles document", profile, head + "<html><body/></html>\n",
       cannot_use(profile, "not a Fast DDS profiles document (its root element is <html>, not <dds>)")},
      {"profiles without a default participant", profile,
       head + R"(<dds><profiles><participant profile_name="p"><rtps/></participant></profiles></dds>)",
       cannot_use(profile, "it holds no participant profile with is_default_profile=\"true\", so the middleware's "
                           "defaults would be used")},
      {"a participant profile Fast DDS refuses", profile,
       head + R"(<dds><profiles><participant profile_name="p" is_default_profile="true"><rtsp/></participant></profiles></dds>)",
       cannot_use(profile, "Fast DDS refused its participant profile \"p\" (the XMLPARSER lines above say why)")},
      {"the working directory's default file beside it", good, "",
       cannot_use("DEFAULT_FASTDDS_PROFILES.xml (in the working directory)",
                  "its default participant profile would replace that of " + good +
                      " (FASTDDS_DEFAULT_PROFILES_FILE); remove it, or set SKIP_DEFAULT_XML_FILE=1"),
       false, true},
      {"the loopback profile", good, "", ""},
      {"the loopback profile, the working directory's file skipped", good, "", "", false, true, true},
  };
  for (const Case& c : cases) {
    if (!c.text.empty()) std::ofstream(c.path) << c.text;
    if (c.stray) std::ofstream(stray) << head << "<dds/>";
    const auto run = [&](const std::string& program, const std::vector<std::string>& args) {
      ProcessOptions options;
      options.env["BRIDGE_CONFIG_FILE"] = config_;
      options.env["FASTDDS_DEFAULT_PROFILES_FILE"] = c.path;
      if (c.skip_default) options.env["SKIP_DEFAULT_XML_FILE"] = "1";
      options.working_directory = dir_;
      options.merge_stderr = true;
      if (c.as_nobody) options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
      options.args.insert(options.args.end(), args.begin(), args.end());
      return std::make_unique<ChildProcess>(c.as_nobody ? "/usr/bin/setpriv" : program, options);
    };
    auto bridge = run(built_program("Bridge/src/bridge"), {});
    auto ctl = run(built_program("tools/bridgectl/bridgectl"), {"call", "system_state", "Joint_1", "--timeout", "500"});
    if (c.line.empty()) {
      EXPECT_TRUE(bridge->wait_for_line("Application has running...", 20s)) << c.what;
      bridge->send_signal(SIGINT);
      EXPECT_EQ(bridge->wait_exit(10s), 0) << c.what;
      // Its participant was made: the call found nothing to answer it.
      EXPECT_EQ(ctl->wait_exit(20s), 3) << c.what;
      EXPECT_EQ(bridge->count_lines("Cannot use the DDS profiles file"), 0u) << c.what;
      EXPECT_EQ(ctl->count_lines("Cannot use the DDS profiles file"), 0u) << c.what;
    } else {
      EXPECT_EQ(bridge->wait_exit(20s), 1) << c.what;
      EXPECT_EQ(bridge->count_lines(c.line), 1u) << c.what << "\n  not printed: " << c.line;
      EXPECT_EQ(bridge->count_lines("Failed to create dds context"), 1u) << c.what;
      EXPECT_EQ(ctl->wait_exit(20s), 2) << c.what;
      EXPECT_EQ(ctl->count_lines("bridgectl: " + c.line), 1u) << c.what;
    }
    unlink(stray.c_str());
  }
}

}  // namespace
