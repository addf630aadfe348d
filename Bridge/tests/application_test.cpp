// The bridge binary run as a user runs it: configuration files in, exact lines and
// exit status out.
#include "process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {

const std::string kStopped = "Bridge has been stopped.";
const std::string kInitFailed = "Failed to initialize application.";
const std::string kRunning = "Application has running...";

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "bridge_app_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    mkdir(dir_.c_str(), 0755);
  }

  std::string write_config(const std::string& text, const std::string& file = "config.json") {
    const std::string path = dir_ + "/" + file;
    std::ofstream(path) << text;
    return path;
  }

  // Starts the bridge on a configuration text (written to a file) with the given arguments.
  std::unique_ptr<ChildProcess> start(const std::string& config, std::vector<std::string> args = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env["BRIDGE_CONFIG_FILE"] = write_config(config);
    return start_with(options);
  }

  std::unique_ptr<ChildProcess> start_with(ProcessOptions options) {
    if (options.working_directory.empty()) options.working_directory = dir_;
    return std::make_unique<ChildProcess>(built_program("Bridge/src/bridge"), options);
  }

  // Runs the bridge to its end (it must fail on its own) and returns its lines.
  std::vector<std::string> run_to_failure(const std::string& config, std::vector<std::string> args = {}) {
    auto bridge = start(config, std::move(args));
    EXPECT_EQ(bridge->wait_exit(20s), 1);
    return bridge->lines();
  }

  // The bridge must reach its wait loop, then stop in order on the signal.
  void expect_runs_and_stops(ChildProcess& bridge, int signal = SIGINT) {
    ASSERT_TRUE(bridge.wait_for_line(kRunning, 20s));
    bridge.send_signal(signal);
    EXPECT_EQ(bridge.wait_exit(10s), 0);
    const auto lines = bridge.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kStopped);
  }

  std::string dir_;
};

TEST_F(BridgeProcess, EmptyDevicesRunsUntilSigintOrSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    auto bridge = start(R"({"devices": {}})");
    expect_runs_and_stops(*bridge, signal);
    EXPECT_EQ(bridge->lines(), (std::vector<std::string>{kRunning, kStopped})) << "signal " << signal;
  }
}

TEST_F(BridgeProcess, ConfigurationFailuresEndWithStatusOne) {
  struct Case {
    const char* config;  // nullptr: no file at all
    std::string first_line;
  };
  const std::string path = dir_ + "/config.json";
  const Case cases[] = {
      {nullptr, "Failed to load json file: " + path},
      {"", "Failed to load json file: " + path},
      {"[1, 2]", "Failed to load json file: " + path},
      {"42", "Failed to load json file: " + path},
      // Damaged: a file that lacks only its closing brace, or has text after it.
      {R"({"devices": {}, "workers": [])", "Failed to load json file: " + path},
      {R"({"devices": {}} })", "Failed to load json file: " + path},
      {R"({"workers": []})", "No member 'devices' in config file: " + path},
      {R"({"devices": [1]})", "No member 'devices' in config file: " + path},
      {R"({"devices": "Motor"})", "No member 'devices' in config file: " + path},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    unlink(path.c_str());
    if (c.config) write_config(c.config);
    options.env["BRIDGE_CONFIG_FILE"] = path;
    auto bridge = start_with(options);
    EXPECT_EQ(bridge->wait_exit(20s), 1) << (c.config ? c.config : "(no file)");
    EXPECT_EQ(bridge->lines(), (std::vector<std::string>{c.first_line, kInitFailed, kStopped}))
        << (c.config ? c.config : "(no file)");
  }
}

TEST_F(BridgeProcess, WronglyTypedMembersAreReportedByName) {
  struct Case {
    const char* config;
    const char* member;
  };
  const Case cases[] = {
      {R"({"devices": {}, "workers": {"a": {"name": "SystemStateWorker"}}})", "workers"},
      {R"({"devices": {}, "workers": [7]})", "workers/0"},
      {R"({"devices": {}, "workers": [{"name": "X", "topic": "imu"}, "text"]})", "workers/1"},
      {R"({"devices": {}, "workers": [{"name": ["SystemStateWorker"]}]})", "workers/0"},
      {R"({"devices": {}, "workers": [{"name": "X", "topic": {"a": 1}}]})", "workers/0"},
      {R"({"devices": {}, "protocol_json_port": [2333]})", "protocol_json_port"},
      {R"({"devices": {}, "protocol_fastbinary_port": {"p": 1}})", "protocol_fastbinary_port"},
      {R"({"devices": {}, "protocol_json_port": 1e12})", "protocol_json_port"},
      {R"({"devices": {"Motor_1": 5}})", "devices/Motor_1"},
      {R"({"devices": {"Motor_1": {"type": ["MotorV2"]}}})", "devices/Motor_1"},
      {R"({"devices": {}, "topic_prefix": ["robot/"]})", "topic_prefix"},
      {R"({"devices": {}, "recorder_dump_path": {"to": "x"}})", "recorder_dump_path"},
      {R"({"devices": {}, "bridge_status": {"period_ms": "1s"}})", "bridge_status/period_ms"},
  };
  const std::string path = dir_ + "/config.json";
  for (const Case& c : cases) {
    const auto lines = run_to_failure(c.config);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("Wrong type of member '") + c.member +
                                                   "' in config file: " + path,
                                               kInitFailed, kStopped}))
        << c.config;
  }
}

// "data_representation" names the encoding of the responses: the text XCDR1 (also when
// absent) or XCDR2. Anything else stops start-up, before a recorder or participant
// exists, with the line the configuration check prints for it.
TEST_F(BridgeProcess, DataRepresentationIsXcdr1OrXcdr2) {
  struct Case {
    const char* value;   // nullptr: the member is absent
    std::string report;  // empty: the bridge runs
  };
  const std::string path = dir_ + "/config.json";
  const std::string wrong_type = "Wrong type of member 'data_representation' in config file: " + path;
  const auto wrong_value = [&](const std::string& quoted) {
    return "Wrong value of member 'data_representation' in config file: " + path + ": " + quoted +
           " is neither \"XCDR1\" nor \"XCDR2\"";
  };
  const Case cases[] = {
      {nullptr, ""},
      {"\"XCDR1\"", ""},
      {"\"XCDR2\"", ""},
      {"\"XCDR3\"", wrong_value("\"XCDR3\"")},
      {"\"xcdr2\"", wrong_value("\"xcdr2\"")},
      {"\"XCDR2 \"", wrong_value("\"XCDR2 \"")},
      {"\"\"", wrong_value("\"\"")},
      {"2", wrong_type},
      {"true", wrong_type},
      {"null", wrong_type},
      {"[\"XCDR2\"]", wrong_type},
      {"{\"a\": 1}", wrong_type},
  };
  for (const Case& c : cases) {
    const std::string config = std::string(R"({"devices": {}, "recorder_dump_path": "dump.json")") +
                               (c.value != nullptr ? std::string(R"(, "data_representation": )") + c.value : "") + "}";
    if (c.report.empty()) {
      auto bridge = start(config);
      expect_runs_and_stops(*bridge);
      EXPECT_EQ(bridge->lines(),
                (std::vector<std::string>{kRunning, "Not found any avaliable messages to dump.", kStopped}))
          << config;
      continue;
    }
    EXPECT_EQ(run_to_failure(config), (std::vector<std::string>{c.report, kInitFailed, kStopped})) << config;
  }
}

TEST_F(BridgeProcess, UnknownAndNamelessWorkersFailInitialisation) {
  auto lines = run_to_failure(R"({"devices": {}, "topic_prefix": "p/", "workers": [{"name": "systemstateworker", "topic": "t"}]})");
  const std::vector<std::string> expected = {
      "Create worker systemstateworker", "Unknown worker [systemstateworker]", "Failed to create worker by {",
      "\t\"name\" : \"systemstateworker\",", "\t\"topic\" : \"p/t\"", "}", "", kInitFailed, kStopped};
  EXPECT_EQ(lines, expected);

  lines = run_to_failure(R"({"devices": {}, "workers": [{"topic": "t"}]})");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "No member in config during create_worker.");
  EXPECT_EQ(lines[1], "Failed to create worker by {");
  EXPECT_EQ(lines.back(), kStopped);
}

// The status on a topic a worker uses for another type cannot be published: start-up
// fails after the workers started, and the stop is orderly.
TEST_F(BridgeProcess, StatusOnAWorkersTopicFailsStartUp) {
  const auto lines = run_to_failure(R"({"devices": {}, "topic_prefix": "p/",
      "workers": [{"name": "SystemStateWorker", "topic": "state"}],
      "bridge_status": {"topic": "state/response"}})");
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::string> last(lines.end() - 5, lines.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "Topic [p/state/response] has type [Talvex::SystemStateResponse], refused for type "
                      "[Talvex::BridgeStatus]",
                      "p/state/response Topic initialization failed",
                      "Failed to create the status publisher on p/state/response", "Failed to startup application.",
                      kStopped}));
}

TEST_F(BridgeProcess, DefaultConfigFileWhenTheVariableIsUnset) {
  write_config(R"({"devices": {}})", "bridge_config.json");
  ProcessOptions options;
  options.env["BRIDGE_CONFIG_FILE"] = std::nullopt;
  auto bridge = start_with(options);
  expect_runs_and_stops(*bridge);
  EXPECT_EQ(bridge->lines(),
            (std::vector<std::string>{"Load config file from bridge_config.json since environment "
                                      "BRIDGE_CONFIG_FILE dose not define.",
                                      kRunning, kStopped}));

  // Set but empty: no default, and loading fails on the empty path.
  options.env["BRIDGE_CONFIG_FILE"] = "";
  auto empty = start_with(options);
  EXPECT_EQ(empty->wait_exit(20s), 1);
  EXPECT_EQ(empty->lines(), (std::vector<std::string>{"Failed to load json file: ", kInitFailed, kStopped}));
}

TEST_F(BridgeProcess, CommentedConfigurationLoads) {
  auto bridge = start("// robot\n{ /* no devices yet */ \"devices\": {}, \"workers\": [] }\n// end\n");
  expect_runs_and_stops(*bridge);
}

// A device with an unknown type makes start-up fail, so whether start-up fails tells
// whether the device was selected; the same holds for an unknown worker name.
TEST_F(BridgeProcess, ImuModeSelectsDevicesAndWorkers) {
  struct Case {
    const char* config;
    std::vector<std::string> args;
    bool selected;  // the bogus entry is tried, so start-up fails
  };
  const char* imu_device = R"({"devices": {"IMU_1": {"type": "Bogus"}}})";
  const char* lower_imu_device = R"({"devices": {"imu_1": {"type": "Bogus"}}})";
  const char* imu_worker = R"({"devices": {}, "workers": [{"name": "Bogus", "topic": "imu_state"}]})";
  const char* imu_prefix = R"({"devices": {}, "topic_prefix": "imu/", "workers": [{"name": "Bogus", "topic": "a"}, {"name": "Bogus"}]})";
  const char* capital_topic = R"({"devices": {}, "workers": [{"name": "Bogus", "topic": "IMU_state"}]})";
  const Case cases[] = {
      {imu_device, {}, false},
      {imu_device, {"use_imu"}, true},
      {imu_device, {"USE_IMU"}, false},
      {imu_device, {"use_imu "}, false},
      {imu_device, {"use_imux"}, false},
      {imu_device, {"no_imu", "use_imu"}, false},
      {lower_imu_device, {}, true},
      {imu_worker, {}, false},
      {imu_worker, {"use_imu"}, true},
      {imu_prefix, {}, false},
      {capital_topic, {}, true},
  };
  for (const Case& c : cases) {
    auto bridge = start(c.config, c.args);
    const std::string label = std::string(c.config) + (c.args.empty() ? "" : " arg '" + c.args[0] + "'");
    if (c.selected) {
      EXPECT_EQ(bridge->wait_exit(20s), 1) << label;
    } else {
      expect_runs_and_stops(*bridge);
      EXPECT_EQ(bridge->lines(), (std::vector<std::string>{kRunning, kStopped})) << label;
    }
  }
}

TEST_F(BridgeProcess, DevicesGetTheTopLevelPortsAndAreTriedInNameOrder) {
  // The refused device's entry is printed with the ports it was given; Encoder_10
  // sorts before Encoder_2, and nothing after the first refusal is tried.
  const std::string base = R"({"devices": {"Encoder_2": {"type": "Bogus"}, "Encoder_10": {"type": "Bogus", "protocol_json_port": 1}})";
  struct Case {
    std::string ports;
    const char* json_port;
    const char* fastbinary_port;
  };
  const Case cases[] = {
      {"", "2333", "2335"},
      {R"(, "protocol_json_port": "2400", "protocol_fastbinary_port": 7)", "2400", "7"},
      {R"(, "protocol_json_port": null, "protocol_fastbinary_port": 0)", "0", "0"},
  };
  for (const Case& c : cases) {
    const auto lines = run_to_failure(base + c.ports + "}");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Failed to create DeviceInstance by json: [name = Encoder_10], [json = {");
    const std::vector<std::string> expected_entry = {
        "\t\"protocol_fastbinary_port\" : " + std::string(c.fastbinary_port) + ",",
        "\t\"protocol_json_port\" : " + std::string(c.json_port) + ",", "\t\"type\" : \"Bogus\"", "}", "]."};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + std::min<size_t>(5, lines.size() - 1)),
              expected_entry)
        << c.ports;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Encoder_2") != std::string::npos; }),
              0);
  }
}

TEST_F(BridgeProcess, RecorderWithoutTrafficLeavesTheDumpAlone) {
  const std::string dump = dir_ + "/dump.json";
  std::ofstream(dump) << "previous";
  auto bridge = start(R"({"devices": {}, "recorder_dump_path": ")" + dump + R"("})");
  expect_runs_and_stops(*bridge);
  EXPECT_EQ(bridge->lines(),
            (std::vector<std::string>{kRunning, "Not found any avaliable messages to dump.", kStopped}));
  std::ifstream in(dump);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "previous");

  // A recorder created before a failure goes with the partly built resources.
  const auto lines = run_to_failure(R"({"recorder_dump_path": null, "devices": {"M": {"type": "Bogus"}}})");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Not found any avaliable messages to dump.");
  EXPECT_EQ(lines[lines.size() - 2], kInitFailed);
}

}  // namespace
