// The bridge binary run as a user runs it: configuration files in, exact lines and
// exit status out.
#include "process.h"
#include "startup_refusals.h"
#include "unusable_config_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {

// These texts are compared with whole lines of the bridge's output, so a change of one character
// in the bridge's wording breaks the tests here.
const std::string kStopped = "Bridge has been stopped.";
const std::string kInitFailed = "Failed to initialize application.";
const std::string kRunning = "Application has running...";

class BridgeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and the test name does the
    // same for tests within one process.
    dir_ = testing::TempDir() + "bridge_app_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // The directory has to be there first: an ofstream does not create missing directories, and
    // start_with() makes this one the child's working directory.
    mkdir(dir_.c_str(), 0755);
  }

  std::string write_config(const std::string& text, const std::string& file = "config.json") {
    const std::string path = dir_ + "/" + file;
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before a caller starts the bridge on it.
    std::ofstream(path) << text;
    return path;
  }

  // Starts the bridge on a configuration text (written to a file) with the given arguments.
  std::unique_ptr<ChildProcess> start(const std::string& config, std::vector<std::string> args = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    // This writes config.json as a side effect and replaces the file of an earlier start in the
    // same test.
    options.env["BRIDGE_CONFIG_FILE"] = write_config(config);
    return start_with(options);
  }

  // The options are taken by value, so the directory filled in here stays out of the caller's
  // copy, which can be changed and used again for another start.
  std::unique_ptr<ChildProcess> start_with(ProcessOptions options) {
    if (options.working_directory.empty()) options.working_directory = dir_;
    return std::make_unique<ChildProcess>(built_program("Bridge/src/bridge"), options);
  }

  // What the bridge printed after its first line, which says what runs.
  static std::vector<std::string> log(const ChildProcess& bridge) {
    std::vector<std::string> lines = bridge.lines();
    const std::string startup = std::string(BRIDGE_PACKAGE_NAME) + " " + BRIDGE_VERSION + ": config ";
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return lines;
    EXPECT_EQ(lines[0].rfind(startup, 0), 0u) << lines[0];
    lines.erase(lines.begin());
    return lines;
  }

  // Runs the bridge to its end (it must fail on its own) and returns its log.
  std::vector<std::string> run_to_failure(const std::string& config, std::vector<std::string> args = {}) {
    auto bridge = start(config, std::move(args));
    EXPECT_EQ(bridge->wait_exit(20s), 1);
    return log(*bridge);
  }

  // The bridge must reach its wait loop, then stop in order on the signal.
  void expect_runs_and_stops(ChildProcess& bridge, int signal = SIGINT) {
    ASSERT_TRUE(bridge.wait_for_line(kRunning, 20s));
    EXPECT_EQ(stop_running(bridge, signal), 0);
  }

  // Signals a bridge and returns its exit status; its last line must be the orderly stop's.
  static int stop_running(ChildProcess& bridge, int signal) {
    bridge.send_signal(signal);
    const int status = bridge.wait_exit(10s);
    const auto lines = bridge.lines();
    EXPECT_EQ(lines.empty() ? std::string() : lines.back(), kStopped);
    return status;
  }

  std::string dir_;
};

// SIGHUP (a closed terminal) stops the bridge in order too.
TEST_F(BridgeProcess, EmptyDevicesRunsUntilSigintSigtermOrSighup) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto bridge = start(R"({"devices": {}})", {"use_imu"});
    expect_runs_and_stops(*bridge, signal);
    EXPECT_EQ(log(*bridge), (std::vector<std::string>{kRunning, kStopped})) << "signal " << signal;
    ASSERT_FALSE(bridge->lines().empty());
    EXPECT_EQ(bridge->lines()[0], std::string(BRIDGE_PACKAGE_NAME) + " " + BRIDGE_VERSION + ": config " + dir_ +
                                      "/config.json, IMU mode use_imu, DDS transports SHM (FASTDDS_BUILTIN_TRANSPORTS)");
  }
}

// A configuration path that names no regular file, or a file too large to be a
// configuration, is refused at once: start-up neither waits for a FIFO's writer nor
// reads a device that never ends.
TEST_F(BridgeProcess, ConfigurationThatIsNoRegularFileIsRefused) {
  const auto cases = unusable_config_paths(dir_);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    ProcessOptions options;
    options.env["BRIDGE_CONFIG_FILE"] = c.path;
    auto bridge = start_with(options);
    EXPECT_EQ(bridge->wait_exit(60s), 1) << c.path;
    EXPECT_EQ(log(*bridge), (std::vector<std::string>{"Failed to load json file: " + c.path + ": " + c.why,
                                                      kInitFailed, kStopped}));
  }
}

// The configurations of both tests are also fed to the check, which refuses each one.
TEST_F(BridgeProcess, ConfigurationFailuresEndWithStatusOne) {
  const std::string path = dir_ + "/config.json";
  for (const StartUpRefusal& c : unloadable_configs(path)) {
    ProcessOptions options;
    unlink(path.c_str());
    if (c.config) write_config(*c.config);
    options.env["BRIDGE_CONFIG_FILE"] = path;
    auto bridge = start_with(options);
    const std::string label = c.config ? *c.config : "(no file)";
    EXPECT_EQ(bridge->wait_exit(20s), 1) << label;
    EXPECT_EQ(log(*bridge), (std::vector<std::string>{c.line, kInitFailed, kStopped})) << label;
  }
}

TEST_F(BridgeProcess, EntriesThatCannotBeCreatedEndWithStatusOne) {
  for (const StartUpRefusal& c : refused_entries(dir_ + "/config.json")) {
    ProcessOptions options;
    options.args = c.args;
    options.env["BRIDGE_CONFIG_FILE"] = write_config(*c.config);
    options.merge_stderr = true;
    auto bridge = start_with(options);
    EXPECT_EQ(bridge->wait_exit(20s), 1) << *c.config;
    EXPECT_EQ(bridge->count_lines(c.line), 1u) << *c.config;
    EXPECT_EQ(bridge->count_lines(kStopped), 1u) << *c.config;
  }
}

TEST_F(BridgeProcess, WronglyTypedMembersAreReportedByName) {
  for (const StartUpRefusal& c : wrongly_typed_configs(dir_ + "/config.json")) {
    EXPECT_EQ(run_to_failure(*c.config), (std::vector<std::string>{c.line, kInitFailed, kStopped})) << *c.config;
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
      EXPECT_EQ(log(*bridge),
                (std::vector<std::string>{kRunning, "Not found any avaliable messages to dump.", kStopped}))
          << config;
      continue;
    }
    EXPECT_EQ(run_to_failure(config), (std::vector<std::string>{c.report, kInitFailed, kStopped})) << config;
  }
}

// A polling rate is a whole number of polls per second, 0 or more (0 or none: rounds
// without pause), also as a text of its digits; a fraction, a negative rate, a boolean
// or any other text is refused, naming the member.
TEST_F(BridgeProcess, PollingRatesAreWholeNumbersOfZeroOrMore) {
  struct Case {
    const char* rate;  // nullptr: no "request_freq"
    std::string why;   // empty: the bridge runs
  };
  const std::string not_a_rate = " is not a rate of polls per second (a whole number from 0 to 2147483647)";
  const Case cases[] = {{nullptr, ""},
                        {"0", ""},
                        {"3.0", ""},
                        {"null", ""},
                        {R"("200")", ""},
                        {"0.5", "0.5" + not_a_rate},
                        {"-5", "-5" + not_a_rate},
                        {"-0.25", "-0.25" + not_a_rate},
                        {"true", "true" + not_a_rate},
                        {R"("fast")", R"("fast")" + not_a_rate},
                        {R"("20x")", R"("20x")" + not_a_rate}};
  for (const Case& c : cases) {
    const std::string config = std::string(R"({"devices": {}, "workers": [{"name": "PVCStateWorker", "topic": "p")") +
                               (c.rate ? std::string(R"(, "request_freq": )") + c.rate : "") + "}]}";
    auto bridge = start(config);
    if (c.why.empty()) {
      expect_runs_and_stops(*bridge);
      continue;
    }
    EXPECT_EQ(bridge->wait_exit(20s), 1) << config;
    EXPECT_EQ(bridge->count_lines(std::string("Wrong value of member 'request_freq' in config of worker PVCStateWorker: ") +
                                  c.why),
              1u)
        << config;
    EXPECT_EQ(bridge->count_lines("Failed to startup worker [PVCStateWorker]"), 1u) << config;
  }
}

// What the check refuses as unknown members, start-up logs once, with the known member
// each is a typo of, and runs on.
TEST_F(BridgeProcess, UnknownMembersAreLoggedOnceWithTheNearestKnownMember) {
  auto bridge = start(R"({"devices": {}, "topic_prefx": "robot/", "bridge_status": {"perod_ms": 500},
      "workers": [{"name": "PVCStateWorker", "topic": "p", "request_frq": 200, "sleep_us": 5}]})");
  expect_runs_and_stops(*bridge);
  const std::string path = dir_ + "/config.json";
  const std::pair<std::string, std::string> members[] = {
      {"topic_prefx", "; did you mean \"topic_prefix\"?"},
      {"bridge_status/perod_ms", "; did you mean \"period_ms\"?"},
      {"workers/0/request_frq", "; did you mean \"request_freq\"?"},
      {"workers/0/sleep_us", ""}};
  for (const auto& [member, hint] : members) {
    const std::string line = "Unknown member '" + member + "' in config file: " + path + ": ignored";
    EXPECT_EQ(bridge->count_lines(line), 1u) << member;
    const std::vector<std::string> lines = bridge->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line + hint), lines.end()) << member;
  }
}

TEST_F(BridgeProcess, UnknownAndNamelessWorkersFailInitialisation) {
  auto lines = run_to_failure(R"({"devices": {}, "topic_prefix": "p/", "workers": [{"name": "systemstateworker", "topic": "t"}]})");
  // Worker names are case-sensitive. The printed topic is "p/t", so the prefix was already joined
  // to it when creation failed. The empty text before the last two lines is a blank line after the
  // printed entry.
  const std::vector<std::string> expected = {
      "Create worker systemstateworker", "Unknown worker [systemstateworker]", "Failed to create worker by {",
      "\t\"name\" : \"systemstateworker\",", "\t\"topic\" : \"p/t\"", "}", "", kInitFailed, kStopped};
  EXPECT_EQ(lines, expected);

  lines = run_to_failure(R"({"devices": {}, "workers": [{"topic": "t"}]})");
  // The indexing below needs two lines. The printed entry between them and the last line is left
  // unchecked.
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
  EXPECT_EQ(log(*bridge),
            (std::vector<std::string>{"Load config file from bridge_config.json since environment "
                                      "BRIDGE_CONFIG_FILE dose not define.",
                                      kRunning, kStopped}));

  // Set but empty: no default, and loading fails on the empty path.
  options.env["BRIDGE_CONFIG_FILE"] = "";
  auto empty = start_with(options);
  EXPECT_EQ(empty->wait_exit(20s), 1);
  EXPECT_EQ(log(*empty), (std::vector<std::string>{"Failed to load json file: : No such file or directory",
                                                   kInitFailed, kStopped}));
}

TEST_F(BridgeProcess, CommentedConfigurationLoads) {
  // A comment after the closing brace is accepted, while other text there counts as damage.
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
      // A mode that is use_imu in another case is run without the IMU, and said so.
      std::vector<std::string> expected = {kRunning, kStopped};
      if (!c.args.empty() && c.args[0] == "USE_IMU") {
        expected.insert(expected.begin(), "IMU mode argument \"USE_IMU\" is not use_imu: the bridge runs without the "
                                          "IMU; give use_imu, exactly so, to use it");
      }
      EXPECT_EQ(log(*bridge), expected) << label;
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
      {R"(, "protocol_json_port": 65535, "protocol_fastbinary_port": 1.0)", "65535", "1"},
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

TEST_F(BridgeProcess, RecorderWithoutTrafficKeepsThePreviousDump) {
  const std::string dump = dir_ + "/dump.json";
  std::ofstream(dump) << "previous";
  const timespec times[2] = {{1767268800, 0}, {1767268800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dump.c_str(), times, 0), 0);
  auto bridge = start(R"({"devices": {}, "recorder_dump_path": ")" + dump + R"("})");
  expect_runs_and_stops(*bridge);
  const std::string kept = dir_ + "/dump.20260101T120000.000000000Z.json";
  EXPECT_EQ(log(*bridge), (std::vector<std::string>{"Kept the previous recording as " + kept, kRunning,
                                                       "Not found any avaliable messages to dump.", kStopped}));
  std::ifstream in(kept);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "previous");
  EXPECT_NE(access(dump.c_str(), F_OK), 0);

  // A recorder created before a failure goes with the partly built resources.
  const auto lines = run_to_failure(R"({"recorder_dump_path": null, "devices": {"M": {"type": "Bogus"}}})");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Not found any avaliable messages to dump.");
  EXPECT_EQ(lines[lines.size() - 2], kInitFailed);
}

// A FIFO that nobody reads cannot be opened at once: the bridge runs without recording,
// and stops in order.
TEST_F(BridgeProcess, ADumpPathThatCannotBeOpenedAtOnceIsNoRecording) {
  const std::string fifo = dir_ + "/dump.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto bridge = start(R"({"devices": {}, "recorder_dump_path": ")" + fifo + R"("})");
  ASSERT_TRUE(bridge->wait_for_line(kRunning, 20s));
  EXPECT_EQ(bridge->count_lines("Filed to open the dump path " + fifo + ": No such device or address"), 1u);
  EXPECT_EQ(stop_running(*bridge, SIGTERM), 0);
}

}  // namespace
