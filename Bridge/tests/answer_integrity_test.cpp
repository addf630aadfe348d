// Answers a control program can trust, across processes: the bridge binary, devsim
// devices on 127.10.<scenario>.x (or a device this test plays) and this test process as
// the control program. Devices answer late, cut their replies short or give values the
// bridge cannot vouch for, requests carry set-points that are not numbers,
// configurations are damaged, name devices by what is not an address or put two kinds
// of worker on one topic, and a signal comes during start-up. No response may be
// published that its device did not give to that very request, or that holds a value
// the bridge cannot vouch for, and every start-up failure ends in the orderly stop with
// status 1.
#include "ask.h"
#include "bus_client.h"
#include "sim_robot.h"
#include "status_watch.h"
#include "streamed_dump.h"
#include "udp_peer.h"

#include "base/json.h"
#include "dds/TalvexPubSubTypes.h"
#include "recording/recording_format.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

using SystemClient = BusClient<SystemStateRequestPubSubType, SystemStateResponsePubSubType>;
using PvcClient = BusClient<PVCStateRequestPubSubType, PVCStateResponsePubSubType>;
using PositionClient = BusClient<PositionControlRequestPubSubType, PositionControlResponsePubSubType>;
using CurrentClient = BusClient<CurrentControlRequestPubSubType, CurrentControlResponsePubSubType>;
using GainsClient = BusClient<PIDIMMSetRequestPubSubType, PIDIMMSetResponsePubSubType>;

const std::string kStopped = "Bridge has been stopped.";

class AnswerIntegrity;
using Step = void (AnswerIntegrity::*)();
using Edit = void (*)(Json::Value& config);

// One row of the table: the devices' faults, the configuration, and what is checked.
struct Scenario {
  Scenario(const char* scenario_name, int scenario_net, Step scenario_step)
      : name(scenario_name), net(scenario_net), step(scenario_step) {}
  Scenario& devsim(std::vector<std::string> args) {
    devsim_args = std::move(args);
    return *this;
  }
  Scenario& config(Edit change) {
    edit = change;
    return *this;
  }
  // The configuration file loses its last `characters`.
  Scenario& cut_file(size_t characters) {
    cut = characters;
    return *this;
  }
  // Start-up fails: lines that begin with these texts are printed in this order
  // ("{prefix}" stands for the topic prefix).
  Scenario& failing_with(std::vector<std::string> lines) {
    expected_lines = std::move(lines);
    return *this;
  }
  // Joint_1 is played by this test: it answers every request on its JSON port with
  // `json` and every one on its FastBinary port with `binary` (an empty one: no answer).
  Scenario& joint_1_answers(std::string json, std::string binary = "") {
    played = true;
    played_json = std::move(json);
    played_binary = std::move(binary);
    return *this;
  }
  // The line that says why Joint_1's replies are refused.
  Scenario& refused_with(std::string line) {
    refusal = std::move(line);
    return *this;
  }

  const char* name;
  int net;  // 127.10.<net>.x
  Step step;
  std::vector<std::string> devsim_args;
  Edit edit = nullptr;
  size_t cut = 0;
  std::vector<std::string> expected_lines;
  bool played = false;
  std::string played_json;
  std::string played_binary;
  std::string refusal;
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

// The PVC worker polling every motor `hz` times a second.
Json::Value pvc_worker(const char* protocol, int hz) {
  Json::Value entry = worker("PVCStateWorker", "pvc_state");
  entry["protocol"] = protocol;
  entry["request_freq"] = hz;
  return entry;
}

// A device played by this test on `ip`: every datagram on its JSON port is answered with
// one reply, every one on its FastBinary port with another.
class PlayedDevice {
 public:
  PlayedDevice(const std::string& ip, std::string json, std::string binary)
      : json_port_(ip, 2333), binary_port_(ip, 2335) {
    threads_[0] = std::thread([this, json] { answer(json_port_, json); });
    threads_[1] = std::thread([this, binary] { answer(binary_port_, binary); });
  }
  ~PlayedDevice() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

  bool bound() const { return json_port_.bound() && binary_port_.bound(); }
  long replies() const { return replies_; }

 private:
  void answer(LoopbackPeer& port, const std::string& reply) {
    for (int round = 0; round < 60000 && !stop_; ++round) {  // at most ten minutes of silence
      const auto request = port.receive(10ms);
      if (request && !reply.empty() && port.send_to(request->from, reply)) ++replies_;
    }
  }

  LoopbackPeer json_port_;
  LoopbackPeer binary_port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0};
  std::thread threads_[2];
};

// The 13 bytes of a FastBinary read-out: a command byte, then three big-endian floats
// given as their bit patterns.
std::string read_out(uint32_t position, uint32_t velocity, uint32_t current) {
  std::string bytes(1, '\x1a');
  for (uint32_t bits : {position, velocity, current}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((bits >> shift) & 0xff);
  }
  return bytes;
}

constexpr uint32_t kOne = 0x3f800000;
constexpr uint32_t kNaN = 0x7fc00000;
constexpr uint32_t kInfinity = 0x7f800000;
constexpr uint32_t kMinusInfinity = 0xff800000;

template <class Request>
Request to(const std::string& target) {
  Request request{};
  request.target = target;
  return request;
}

class AnswerIntegrity : public ::testing::TestWithParam<Scenario> {
 public:
  void SetUp() override {
    const std::string net = "127.10." + std::to_string(GetParam().net) + ".";
    devices_ = {{"Joint_1", "MotorV2", net + "11"}, {"Joint_2", "MotorV2", net + "12"}};
    const std::string run = "integrity" + std::to_string(getpid()) + "_" + GetParam().name;
    folder_ = testing::TempDir() + run;
    mkdir(folder_.c_str(), 0755);
    prefix_ = run + "/";
  }

  void run() {
    const Scenario& scenario = GetParam();
    std::vector<SimDevice> simulated = devices_;
    if (scenario.played) {
      played_ = std::make_unique<PlayedDevice>(devices_[0].ip, scenario.played_json, scenario.played_binary);
      ASSERT_TRUE(played_->bound());
      simulated.erase(simulated.begin());
    }
    devsim_ = start_devsim(simulated, scenario.devsim_args);
    (this->*GetParam().step)();
    stop_processes();
  }

  // The bridge first, so that devsim's counts are final when it stops.
  void stop_processes() {
    if (bridge_ && bridge_->running()) {
      EXPECT_EQ(stop_process(*bridge_), 0);
    }
    if (devsim_->running()) {
      EXPECT_EQ(stop_process(*devsim_, SIGTERM), 0);
    }
  }

  // --- the steps -------------------------------------------------------------

  // Joint_1 answers every request 50 ms after it, while the PVC worker polls both
  // motors at 1000 Hz. A delay of 50 ms puts every reply past its exchange's 10 ms
  // time-out and into the wait of a later one.
  void late_replies_answer_nothing() {
    start_running();
    std::unique_ptr<PvcClient> pvc;
    std::unique_ptr<PositionClient> position;
    ASSERT_TRUE(connect_clients(context_, prefix_, [&](auto make) {
      make(pvc, "pvc_state");
      make(position, "position_control");
    }));

    PositionControlRequest set_point = to<PositionControlRequest>("Joint_1");
    set_point.reply_enable = true;
    set_point.position = 2.5f;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(position->publish(set_point));
      std::this_thread::sleep_for(300ms);
    }
    set_point.target = "Joint_2";
    const auto placed = ask(*position, set_point);
    EXPECT_EQ(placed.position, 2.5f);
    EXPECT_EQ(placed.status, "OK");

    // Late replies of Joint_1 keep coming while Joint_2 is polled a few hundred times.
    EXPECT_TRUE(pvc->wait_for_responses_from("Joint_2", 300, 60s));
    EXPECT_EQ(pvc->count_from("Joint_1"), 0u);
    EXPECT_EQ(position->count_from("Joint_1"), 0u);
    // Joint_1 was polled as well as asked (every tenth of a second once it kept silent),
    // and answered every request, too late.
    stop_processes();
    const auto counts = devsim_counts(devsim_->lines());
    ASSERT_EQ(counts.count("Joint_1"), 1u);
    EXPECT_GT(counts.at("Joint_1").requests, 3);
    EXPECT_EQ(counts.at("Joint_1").replies, counts.at("Joint_1").requests);
  }

  // Joint_1's replies lose their last byte, the closing brace. One reaches the bridge in
  // time at least once (the dump records it), and nothing is published for it.
  void cut_replies_answer_nothing() {
    dump_ = folder_ + "/traffic.json";
    start_running();
    std::unique_ptr<SystemClient> system;
    ASSERT_TRUE(connect_clients(context_, prefix_, [&](auto make) { make(system, "system_state"); }));
    const std::string cut = R"({"control_word":0,"mode_of_operation":0,"state":0,"status":"OK")";
    bool recorded = false;
    for (int attempt = 0; attempt < 3 && !recorded; ++attempt) {
      EXPECT_TRUE(system->publish(to<SystemStateRequest>("Joint_1")));
      recorded = wait_for_recorded(dump_, "Joint_1@reponse", cut);
    }
    EXPECT_TRUE(recorded);
    EXPECT_EQ(ask(*system, to<SystemStateRequest>("Joint_2")).status, "OK");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(system->count_from("Joint_1"), 0u);
  }

  // Set-points and gains that are not finite numbers never leave the bridge: every
  // request that Joint_1 gets, as the recorder and the device count them, is the finite
  // set-point that follows them.
  void non_finite_numbers_are_refused() {
    dump_ = folder_ + "/traffic.json";
    start_running();
    std::unique_ptr<PositionClient> position;
    std::unique_ptr<CurrentClient> current;
    std::unique_ptr<GainsClient> gains;
    ASSERT_TRUE(connect_clients(context_, prefix_, [&](auto make) {
      make(position, "position_control");
      make(current, "current_control");
      make(gains, "pid_imm_set");
    }));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    PositionControlRequest set_point = to<PositionControlRequest>("Joint_1");
    set_point.reply_enable = true;
    set_point.position = nan;
    EXPECT_TRUE(publish_until_printed(*position, set_point, *bridge_, refusal("position")));
    set_point.position = 1.0f;
    set_point.velocity_ff = inf;
    EXPECT_TRUE(publish_until_printed(*position, set_point, *bridge_, refusal("velocity_ff")));
    CurrentControlRequest current_set_point = to<CurrentControlRequest>("Joint_1");
    current_set_point.reply_enable = true;
    current_set_point.current = -inf;
    EXPECT_TRUE(publish_until_printed(*current, current_set_point, *bridge_, refusal("current")));
    PIDIMMSetRequest gain = to<PIDIMMSetRequest>("Joint_1");
    gain.control_velocity_ki_imm = nan;
    EXPECT_TRUE(publish_until_printed(*gains, gain, *bridge_, refusal("control_velocity_ki_imm")));

    set_point.position = 1.5f;
    set_point.velocity_ff = 0.0f;
    EXPECT_EQ(ask(*position, set_point).position, 1.5f);
    EXPECT_EQ(current->count_from("Joint_1"), 0u);
    EXPECT_EQ(gains->count_from("Joint_1"), 0u);

    stop_processes();
    long recorded = 0;
    for (const RecordedItem& item : read_recording(read_file(dump_)).items) {
      if (item.tag != "Joint_1@request") continue;
      ++recorded;
      const Json::Value request = Json::parse_string(item.payload);
      EXPECT_EQ(request["reqTarget"], "/position_control") << item.payload;
      EXPECT_EQ(request["position"], 1.5) << item.payload;
    }
    EXPECT_GE(recorded, 1);
    EXPECT_EQ(devsim_counts(devsim_->lines())["Joint_1"].requests, recorded);
  }

  // Joint_1 gives every poll the row's reply, which the bridge cannot vouch for: the
  // bridge says why once in full, counts each such reply as a bad one and publishes
  // nothing of Joint_1, while Joint_2's polls are published.
  void unvouched_replies_answer_nothing() {
    start_running();
    std::unique_ptr<PvcClient> pvc;
    ASSERT_TRUE(connect_clients(context_, prefix_, [&](auto make) { make(pvc, "pvc_state"); }));
    StatusWatch status(context_, prefix_ + "bridge_status");
    EXPECT_TRUE(bridge_->wait_for_line(GetParam().refusal, 20s));
    const auto counted = status.wait_for(
        [](const BridgeStatus& s) {
          const DeviceStatus* joint = device_of(s, "Joint_1");
          return joint != nullptr && joint->since_start.bad_replies >= 5;
        },
        20s);
    ASSERT_TRUE(counted) << "no bad replies counted";
    EXPECT_EQ(device_of(*counted, "Joint_1")->since_start.answers, 0u);
    // Polls of Joint_2 from after those replies, on the same writer.
    const size_t published = pvc->count_from("Joint_2");
    EXPECT_TRUE(pvc->wait_for_responses_from("Joint_2", published + 10, 20s));
    EXPECT_EQ(pvc->count_from("Joint_1"), 0u);
    EXPECT_GE(played_->replies(), 5);
  }

  void start_up_fails() {
    start_bridge_process();
    ASSERT_EQ(bridge_->wait_exit(30s), 1);
    const auto lines = bridge_->lines();
    size_t at = 0;
    for (std::string expected : GetParam().expected_lines) {
      for (size_t p = expected.find("{prefix}"); p != std::string::npos; p = expected.find("{prefix}")) {
        expected.replace(p, 8, prefix_);
      }
      while (at < lines.size() && lines[at].rfind(expected, 0) != 0) ++at;
      ASSERT_LT(at, lines.size()) << "missing, or out of order: " << expected;
      ++at;
    }
    EXPECT_EQ(lines.back(), kStopped);
  }

  void workers_of_one_kind_share_a_topic() {
    start_running();
    std::unique_ptr<SystemClient> system;
    ASSERT_TRUE(connect_clients(context_, prefix_, [&](auto make) { make(system, "system_state"); }));
    EXPECT_EQ(ask(*system, to<SystemStateRequest>("Joint_1")).status, "OK");
  }

  // SIGINT, and then SIGTERM, while the bridge builds its participant: it reads its
  // middleware profile from a pipe that this test holds open until the signal is sent.
  void signal_during_start_up() {
    const std::string profile = folder_ + "/profile.fifo";
    ASSERT_EQ(mkfifo(profile.c_str(), 0600), 0);
    for (int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(strsignal(signal));
      start_bridge_process({{"FASTDDS_DEFAULT_PROFILES_FILE", profile}});
      const int held = open_once_read(profile, *bridge_);
      ASSERT_GE(held, 0) << "the bridge did not read its profile";
      bridge_->send_signal(signal);
      close(held);
      EXPECT_EQ(bridge_->wait_exit(20s), 0);
      const auto lines = bridge_->lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), kStopped);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Application has running..."), 0);
    }
  }

 private:
  Json::Value config() const {
    Json::Value c;
    c["topic_prefix"] = prefix_;
    if (!dump_.empty()) c["recorder_dump_path"] = dump_;
    c["devices"] = device_section(devices_);
    Json::Value& workers = c["workers"];
    workers.append(worker("SystemStateWorker", "system_state"));
    workers.append(worker("PositionControlWorker", "position_control"));
    workers.append(worker("CurrentControlWorker", "current_control"));
    workers.append(worker("PIDIMMSetWorker", "pid_imm_set"));
    if (GetParam().edit) GetParam().edit(c);
    return c;
  }

  void start_bridge_process(Environment env = {}) {
    std::string text = config().toStyledString();
    text.resize(text.size() - std::min(text.size(), GetParam().cut));
    const std::string path = folder_ + "/bridge_config.json";
    std::ofstream(path) << text;
    bridge_ = launch_bridge(path, folder_, {}, std::move(env));
  }

  void start_running() {
    start_bridge_process();
    ASSERT_TRUE(wait_running(*bridge_));
  }

  // The writing end of the pipe at `path`, once `reader` has opened it; -1 when it
  // has ended, or not opened it within 20 s.
  static int open_once_read(const std::string& path, ChildProcess& reader) {
    for (int attempt = 0; attempt < 2000 && reader.running(); ++attempt) {
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  static std::string refusal(const std::string& member) {
    return "Refused request for device [Joint_1]: " + member + " is not a finite number";
  }

  std::vector<SimDevice> devices_;
  std::string folder_;
  std::string prefix_;
  std::string dump_;  // empty: nothing recorded
  std::shared_ptr<orvek::dds::Context> context_;
  std::unique_ptr<PlayedDevice> played_;
  std::unique_ptr<ChildProcess> devsim_;
  std::unique_ptr<ChildProcess> bridge_;
};

TEST_P(AnswerIntegrity, OnlyWholeTimelyAnswersArePublished) { run(); }

const Scenario kScenarios[] = {
    Scenario("LateJsonRepliesAnswerNoLaterRequest", 1, &AnswerIntegrity::late_replies_answer_nothing)
        .devsim({"--fault", "Joint_1:delay=50"})
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("Json", 1000)); }),
    Scenario("LateBinaryRepliesAnswerNoLaterRequest", 2, &AnswerIntegrity::late_replies_answer_nothing)
        .devsim({"--fault", "Joint_1:delay=50"})
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("FastBinary", 1000)); }),
    Scenario("RepliesCutShortAnswerNothing", 3, &AnswerIntegrity::cut_replies_answer_nothing)
        .devsim({"--fault", "Joint_1:truncate=1"}),
    Scenario("NonFiniteSetPointsAreRefused", 4, &AnswerIntegrity::non_finite_numbers_are_refused),
    Scenario("DamagedConfigurationFailsStartUp", 5, &AnswerIntegrity::start_up_fails)
        .cut_file(30)
        .failing_with({"Failed to load json file: ", "Failed to initialize application."}),
    Scenario("DeviceWithoutAddressFailsStartUp", 6, &AnswerIntegrity::start_up_fails)
        .config([](Json::Value& c) { c["devices"]["Joint_2"].removeMember("ip"); })
        .failing_with({"Failed to parse IPv4 address: []", "Failed to create DeviceInstance by json: [name = Joint_2]",
                       "Failed to initialize application."}),
    Scenario("HostNameAsAddressFailsStartUp", 7, &AnswerIntegrity::start_up_fails)
        .config([](Json::Value& c) { c["devices"]["Joint_1"]["ip"] = "motor-one"; })
        .failing_with({"Failed to parse IPv4 address: [motor-one]",
                       "Failed to create DeviceInstance by json: [name = Joint_1]", "Failed to initialize application."}),
    Scenario("NumberAsAddressFailsStartUp", 8, &AnswerIntegrity::start_up_fails)
        .config([](Json::Value& c) { c["devices"]["Joint_1"]["ip"] = 7; })
        .failing_with({"Failed to parse IPv4 address: [7]", "Failed to create DeviceInstance by json: [name = Joint_1]",
                       "Failed to initialize application."}),
    Scenario("TwoKindsOfWorkerOnOneTopicFailStartUp", 9, &AnswerIntegrity::start_up_fails)
        .config([](Json::Value& c) {
          Json::Value pvc = pvc_worker("Json", 50);
          pvc["topic"] = "system_state";
          c["workers"].append(pvc);
        })
        .failing_with({"Topic [{prefix}system_state/response] has type [Talvex::SystemStateResponse], refused for "
                       "type [Talvex::PVCStateResponse]",
                       "Failed to startup worker [PVCStateWorker]", "Failed to startup application."}),
    Scenario("TwoWorkersWithoutTopicFailStartUp", 10, &AnswerIntegrity::start_up_fails)
        .config([](Json::Value& c) {
          c["workers"] = Json::Value(Json::arrayValue);
          for (const char* name : {"SystemStateWorker", "PositionControlWorker"}) {
            Json::Value entry;
            entry["name"] = name;
            c["workers"].append(entry);
          }
        })
        .failing_with({"Topic [{prefix}/response] has type [Talvex::SystemStateResponse], refused for type "
                       "[Talvex::PositionControlResponse]",
                       "Failed to startup worker [PositionControlWorker]", "Failed to startup application."}),
    Scenario("WorkersOfOneKindShareATopic", 11, &AnswerIntegrity::workers_of_one_kind_share_a_topic)
        .config([](Json::Value& c) { c["workers"].append(worker("SystemStateWorker", "system_state")); }),
    Scenario("SignalDuringStartUpStopsInOrder", 12, &AnswerIntegrity::signal_during_start_up),
    Scenario("JsonValuesNoFloatHoldsAnswerNothing", 13, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers(R"({"status":"OK","position":1e39,"velocity":-1e39,"current":3.5e38})")
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("Json", 50)); })
        .refused_with(R"(Parse response failed: {"status":"OK","position":1e39,"velocity":-1e39,"current":3.5e38} )"
                      "(position is not a finite number)"),
    Scenario("BinaryNaNAnswersNothing", 14, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers("", read_out(kNaN, kOne, kOne))
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("FastBinary", 50)); })
        .refused_with("Failed to check response data. size = 13 (position is not a finite number)"),
    Scenario("BinaryInfinityAnswersNothing", 15, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers("", read_out(kOne, kInfinity, kOne))
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("FastBinary", 50)); })
        .refused_with("Failed to check response data. size = 13 (velocity is not a finite number)"),
    Scenario("BinaryMinusInfinityAnswersNothing", 16, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers("", read_out(kOne, kOne, kMinusInfinity))
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("FastBinary", 50)); })
        .refused_with("Failed to check response data. size = 13 (current is not a finite number)"),
    Scenario("NullReplyAnswersNothing", 17, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers("null")
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("Json", 50)); })
        .refused_with("Parse response failed: null (not an object)"),
    Scenario("MemberGivenTwiceAnswersNothing", 18, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers(R"({"status":"OK","position":1.5,"position":2.5,"velocity":0.0,"current":0.0})")
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("Json", 50)); })
        .refused_with(R"(Parse response failed: {"status":"OK","position":1.5,"position":2.5,"velocity":0.0,)"
                      R"("current":0.0} (a member given twice))"),
    Scenario("StatusThatIsNotUtf8AnswersNothing", 19, &AnswerIntegrity::unvouched_replies_answer_nothing)
        .joint_1_answers("{\"status\":\"OK\xff\xfe\xc0\x80\",\"position\":1.5,\"velocity\":0.0,\"current\":0.0}")
        .config([](Json::Value& c) { c["workers"].append(pvc_worker("Json", 50)); })
        .refused_with(R"(Parse response failed: {"status":"OK\xff\xfe\xc0\x80","position":1.5,"velocity":0.0,)"
                      R"("current":0.0} (status is not UTF-8 text))"),
};

INSTANTIATE_TEST_SUITE_P(Scenarios, AnswerIntegrity, ::testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
