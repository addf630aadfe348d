// Faults injected across processes: the bridge binary with devsim devices on
// 127.8.<scenario>.x, imusim, and this test process as the control program. Devices
// stop answering, answer late or with garbage, restart; replies come from a forged
// address; the IMU's terminal closes; a client publishes faster than a device answers;
// SIGTERM arrives while every worker is busy. Every scenario ends with the healthy
// devices still answered, an orderly stop with a recorder dump, and the dump's counts
// per device reconciled with what the devices themselves counted.
#include "ask.h"
#include "bus_client.h"
#include "failure_counts.h"
#include "sim_robot.h"
#include "streamed_dump.h"
#include "udp_peer.h"

#include "base/json.h"
#include "base/wall_clock.h"
#include "dds/TalvexPubSubTypes.h"
#include "devices/udp_device.h"
#include "recording/recorder.h"
#include "recording/recording_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

// What a device counted, or what the bridge recorded for it.
using Counts = DeviceCounts;

// How a device's traffic must reconcile at the end of a scenario.
enum class Expect {
  Healthy,    // every request reached the device, which answered it
  Silent,     // every request reached the device, which answered none
  Late,       // every answer came after the time-out and none was recorded
  Garbage,    // every answer was recorded and rejected
  Restarted,  // requests sent while the device was down reached nobody
};

class FaultInjection;

// How long every device holds its replies in the busy stop.
constexpr std::chrono::milliseconds kBusyReplyDelay{8};
using Step = void (FaultInjection::*)();

// One row of the table: the fault and what must hold afterwards.
struct Scenario {
  Scenario(const char* scenario_name, int scenario_net, Step fault)
      : name(scenario_name), net(scenario_net), inject(fault) {}
  Scenario& devsim(std::vector<std::string> args) {
    devsim_args = std::move(args);
    return *this;
  }
  Scenario& expecting(const std::string& device, Expect what) {
    expect[device] = what;
    return *this;
  }
  Scenario& before_start(Step step) {
    prepare = step;
    return *this;
  }
  Scenario& pvc(const char* protocol, int hz) {
    pvc_protocol = protocol;
    pvc_hz = hz;
    return *this;
  }
  Scenario& imu_mode() {
    use_imu = true;
    return *this;
  }
  Scenario& stopped_by(int signal) {
    stop_signal = signal;
    return *this;
  }
  Scenario& then_check(Step step) {
    verify = step;
    return *this;
  }

  const char* name;
  int net;      // 127.8.<net>.x
  Step inject;  // the fault, while the bridge runs
  std::vector<std::string> devsim_args;
  std::map<std::string, Expect> expect;  // devices not listed are Healthy
  Step prepare = nullptr;                // before the bridge starts
  const char* pvc_protocol = "Json";
  int pvc_hz = 50;
  bool use_imu = false;
  int stop_signal = SIGINT;
  Step verify = nullptr;  // checks on the dump
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed blocks in quarantine, so there the bridge's resident
// size follows what it allocated, not what it keeps.
constexpr bool kRssIsLiveMemory = false;
#else
constexpr bool kRssIsLiveMemory = true;
#endif

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One recorded item of the dump.
struct Item {
  std::string device;
  bool request;
  std::string payload;
  int64_t timestamp_ns;
};

// A device played by this test: answers every request on `ip`, after a stranger on
// `forger_ip` has sent a forged answer to the same port of the bridge.
class ForgedPeer {
 public:
  static constexpr const char* kGenuine = R"({"current":0.5,"position":2.5,"state":7,"status":"OK","velocity":0.0})";
  static constexpr const char* kForged =
      R"({"current":-9.0,"position":-9.0,"state":666,"status":"FORGED","velocity":-9.0})";

  ForgedPeer(const std::string& ip, const std::string& forger_ip) : device_(ip, 2333), forger_(forger_ip, 0) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ForgedPeer() {
    stop_ = true;
    thread_.join();
  }

  bool bound() const { return device_.bound() && forger_.bound(); }
  Counts counts() const { return {requests_.load(), replies_.load()}; }
  long forged() const { return forged_; }

 private:
  void serve() {
    for (int round = 0; round < 6000 && !stop_; ++round) {  // at most ten minutes
      const auto request = device_.receive(100ms);
      if (!request) continue;
      ++requests_;
      if (forger_.send_to(request->from, kForged)) ++forged_;
      if (device_.send_to(request->from, kGenuine)) ++replies_;
    }
  }

  LoopbackPeer device_;
  LoopbackPeer forger_;
  std::atomic<bool> stop_{false};
  std::atomic<long> requests_{0};
  std::atomic<long> replies_{0};
  std::atomic<long> forged_{0};
  std::thread thread_;
};

class FaultInjection : public ::testing::TestWithParam<Scenario> {
 public:
  void SetUp() override {
    const std::string net = "127.8." + std::to_string(GetParam().net) + ".";
    devices_ = {{"Joint_1", "MotorV2", net + "11"}, {"Joint_2", "MotorV2", net + "12"},
                {"Encoder_1", "Encoder", net + "21"}};
    const std::string run = "fault" + std::to_string(getpid()) + "_" + GetParam().name;
    folder_ = testing::TempDir() + run;
    mkdir(folder_.c_str(), 0755);
    prefix_ = run + "/";
    dump_ = folder_ + "/traffic.json";
  }

  // The scenario from start to reconciliation.
  void run() {
    const Scenario& scenario = GetParam();
    devsim_ = start_devsim(devices_, scenario.devsim_args);
    if (scenario.prepare) (this->*scenario.prepare)();
    if (HasFatalFailure()) return;
    std::vector<std::string> args;
    if (scenario.use_imu) args.push_back("use_imu");
    bridge_ = start_bridge(config(), folder_, args);
    ASSERT_TRUE(bridge_);
    ASSERT_TRUE(connect_clients(context_, prefix_, [this](auto make) { each_client(make); }));

    (this->*scenario.inject)();
    if (HasFatalFailure()) return;
    expect_healthy_devices_answer();

    signal_sent_ns_ = get_current_timestamp();
    EXPECT_EQ(stop_process(*bridge_, scenario.stop_signal), 0);
    stop_stream();
    read_dump();
    // Replies still held back by devsim go out before it stops and are counted.
    std::this_thread::sleep_for(200ms);
    count_devsim();
    if (peer_) device_counts_["Fake_1"] = peer_->counts();
    reconcile();
    if (scenario.verify) (this->*scenario.verify)();
  }

  void TearDown() override { stop_stream(); }

  // Stops devsim and adds what it counted.
  void count_devsim() {
    EXPECT_EQ(stop_process(*devsim_, SIGTERM), 0);
    for (const auto& [name, counts] : devsim_counts(devsim_->lines())) {
      device_counts_[name].requests += counts.requests;
      device_counts_[name].replies += counts.replies;
    }
  }

  // --- before the bridge starts -----------------------------------------------

  void start_forged_peer() {
    peer_ = std::make_unique<ForgedPeer>(fake_ip(31), fake_ip(99));
    ASSERT_TRUE(peer_->bound());
  }

  void start_imu() {
    imusim_ = start_imusim({"--rate", "200"});
    ASSERT_FALSE(imusim_.port.empty());
  }

  // --- the faults -----------------------------------------------------------

  void stop_answering() {
    EXPECT_TRUE(wait_for_no_response("Joint_1"));
    // A bus request for the silent device is its next ask, or, while the device rests
    // between two asks, not sent: said once in full, and counted.
    SystemStateRequest request;
    request.target = "Joint_1";
    bool handled = false;
    for (int attempt = 0; attempt < 3 && !handled; ++attempt) {
      EXPECT_TRUE(system_->publish(request));
      handled = bridge_->wait_for_line("Not sent to device Joint_1: ", 2s) ||
                wait_for_recorded(dump_, "Joint_1@request", "\"reqTarget\":\"/state\"");
    }
    EXPECT_TRUE(handled);
    expect_nothing_from("Joint_1");
  }

  void answer_late() {
    // Requests far enough apart that each late answer lands between two exchanges
    // and is dropped before the next request goes out.
    EncoderStateRequest request;
    request.target = "Encoder_1";
    for (int attempt = 0; attempt < 4; ++attempt) {
      EXPECT_TRUE(encoder_->publish(request));
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(wait_for_no_response("Encoder_1"));
    expect_nothing_from("Encoder_1");
  }

  void answer_garbage() {
    // Polled over FastBinary: every read-out is one byte short. A garbage reply to a bus
    // request reaches the bridge in time at least once (the dump records it).
    EXPECT_TRUE(bridge_->wait_for_line("Failed to check response data. size = 12", 10s));
    SystemStateRequest request;
    request.target = "Joint_1";
    bool recorded = false;
    for (int attempt = 0; attempt < 3 && !recorded; ++attempt) {
      EXPECT_TRUE(system_->publish(request));
      recorded = wait_for_recorded(dump_, "Joint_1@reponse", "malformed reply");
    }
    EXPECT_TRUE(recorded);
    expect_nothing_from("Joint_1");
  }

  void forged_replies() {
    SystemStateRequest request;
    request.target = "Fake_1";
    const auto answer = ask(*system_, request);
    EXPECT_EQ(answer.state, 7);
    EXPECT_EQ(answer.status, "OK");
    // The poll goes on; nothing forged may reach the bus.
    pvc_->clear();
    EXPECT_TRUE(pvc_->wait_for_responses_from("Fake_1", 5, 10s));
    for (const auto& response : pvc_->responses()) EXPECT_NE(response.status, "FORGED");
    for (const auto& response : system_->responses()) EXPECT_NE(response.status, "FORGED");
    EXPECT_GT(peer_->forged(), 5);
  }

  void device_restarts() {
    EXPECT_TRUE(pvc_->wait_for_responses_from("Joint_1", 3, 10s));
    count_devsim();
    // The poll goes on while nobody answers.
    EXPECT_TRUE(wait_for_no_response("Joint_1"));
    devsim_ = start_devsim(devices_, GetParam().devsim_args);
    pvc_->clear();
    EXPECT_TRUE(pvc_->wait_for_responses_from("Joint_1", 3, 10s));
    EXPECT_TRUE(pvc_->wait_for_responses_from("Joint_2", 3, 10s));
    EXPECT_TRUE(bridge_->wait_for_line("Device Joint_1 answers again after ", 10s));
  }

  void imu_port_closes() {
    auto reported = [&](const char* status) {
      return imu_->wait_until(
          [status](const auto& responses) {
            return std::any_of(responses.begin(), responses.end(), [status](const IMUStateResponse& response) {
              return response.source == "IMU_1" && response.status == status;
            });
          },
          10s);
    };
    EXPECT_TRUE(reported("OK"));
    imusim_.process->send_signal(SIGKILL);
    EXPECT_EQ(imusim_.process->wait_exit(5s), -1);  // died of the signal
    // The line is closed and tried again; its exchanges fail meanwhile.
    EXPECT_TRUE(bridge_->wait_for_line("Serial line " + imusim_.port + " of device IMU_1 hung up", 10s));
  }

  void request_burst() {
    PositionControlRequest request;
    request.target = "Joint_1";
    request.reply_enable = true;
    request.position = 0.5f;
    EXPECT_EQ(ask(*position_, request).position, 0.5f);
    std::this_thread::sleep_for(500ms);
    const long rss_before = rss_kib(bridge_->pid());

    // About 2000 requests a second, ten times what the 5 ms device can answer.
    for (int i = 1; i <= kBurst; ++i) {
      request.position = static_cast<float>(i);
      position_->publish(request);
      std::this_thread::sleep_for(500us);
    }
    // The request after the burst is answered once the exchange in progress is done.
    request.position = kAfterBurst;
    const auto its_answer = [](const PositionControlResponse& response) { return response.position == kAfterBurst; };
    EXPECT_EQ(ask(*position_, request, its_answer).position, kAfterBurst);
    const long rss_after = rss_kib(bridge_->pid());
    std::cout << "bridge RSS before the burst " << rss_before << " KiB, after " << rss_after << " KiB\n";
    ASSERT_GT(rss_before, 0);
    if (kRssIsLiveMemory) {
      EXPECT_LT(rss_after - rss_before, 16 * 1024);
    }
  }

  void sigterm_while_busy() {
    // Every device answers after 8 ms and the poll runs at 200 Hz: each device is in an
    // exchange almost all the time. Requests of every worker kind go to every device every
    // 5 ms until the bridge has stopped, and each worker has answered before the signal.
    each_client([](auto& client, const std::string&) { client->clear(); });
    stream_ = std::thread([this] {
      PositionControlRequest position = with_target<PositionControlRequest>("");
      position.reply_enable = true;
      CurrentControlRequest current = with_target<CurrentControlRequest>("");
      current.reply_enable = true;
      for (int round = 0; round < 12000 && !stream_done_; ++round) {  // at most a minute
        for (const SimDevice& device : devices_) {
          const std::string& name = device.name;
          position.target = current.target = name;
          position_->publish(position);
          current_->publish(current);
          control_->publish(with_target<MotorControlRequest>(name));
          mode_->publish(with_target<OperationModeRequest>(name));
          get_gains_->publish(with_target<PIDIMMGetRequest>(name));
          set_gains_->publish(with_target<PIDIMMSetRequest>(name));
          system_->publish(with_target<SystemStateRequest>(name));
          encoder_->publish(with_target<EncoderStateRequest>(name));
          pvc_->publish(with_target<PVCStateRequest>(name));
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    each_client([](auto& client, const std::string& topic) {
      EXPECT_TRUE(client->wait_for_responses(1, 10s)) << "nothing answered on " << topic;
    });
  }

  void stop_stream() {
    stream_done_ = true;
    if (stream_.joinable()) stream_.join();
  }

  // --- scenario checks on the dump --------------------------------------------

  void no_forged_reply_recorded() {
    for (const Item& item : items_) EXPECT_EQ(item.payload.find("FORGED"), std::string::npos);
  }

  void no_imu_traffic_recorded() {
    for (const Item& item : items_) EXPECT_NE(item.device, "IMU_1");
  }

  void newest_request_won() {
    // Served in publishing order, some of the burst replaced in the slot before its turn
    // (a queue would serve every one), and nothing of it served after the request that
    // followed it (which ask() may have sent more than once).
    std::vector<float> served;
    for (const Item& item : items_) {
      if (item.device != "Joint_1" || !item.request || item.payload.find("/position_control") == std::string::npos) {
        continue;
      }
      const float position = Json::parse_string(item.payload)["position"].asFloat();
      if (position < 1.0f) continue;  // the warm-up request
      served.push_back(position);
    }
    ASSERT_GE(served.size(), 2u);
    for (size_t i = 1; i < served.size(); ++i) {
      EXPECT_TRUE(served[i - 1] < served[i] || served[i] == kAfterBurst) << served[i - 1] << " then " << served[i];
    }
    EXPECT_EQ(served.back(), kAfterBurst);
    EXPECT_LT(std::count_if(served.begin(), served.end(), [](float p) { return p < kAfterBurst; }), kBurst);
    std::cout << served.size() << " of " << kBurst << " burst requests reached the device\n";
  }

  // Some exchange was in flight when the signal was sent: its request was recorded
  // before, and its reply after, or, on a loaded machine where the device's reply came
  // too late, none: an exchange that gets no reply ends at its time-out, so one sent
  // less than half a time-out before the signal was still waiting for it. A device
  // serves one exchange at a time here (every worker speaks Json to it) and holds each
  // reply for kBusyReplyDelay, so a request's reply is the device's first one that
  // far after it and within the time-out.
  void an_exchange_spanned_the_signal() {
    const auto ns = [](auto duration) { return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count(); };
    const int64_t s = signal_sent_ns_;
    const int64_t time_out = ns(UDPSendRecvDeviceInstance::kExchangeTimeout);
    const int64_t delay = ns(kBusyReplyDelay);
    std::map<std::string, std::vector<int64_t>> requests;
    std::map<std::string, std::vector<int64_t>> replies;
    for (const Item& item : items_) (item.request ? requests : replies)[item.device].push_back(item.timestamp_ns);
    bool spanned = false;
    for (const auto& [device, sent] : requests) {
      std::vector<int64_t>& answered = replies[device];
      std::sort(answered.begin(), answered.end());
      for (const int64_t t : sent) {
        if (t > s) continue;
        const auto reply = std::lower_bound(answered.begin(), answered.end(), t + delay);
        const bool replied = reply != answered.end() && *reply - t <= time_out;
        spanned = spanned || (replied ? *reply >= s : s - t < time_out / 2);
      }
    }
    EXPECT_TRUE(spanned);
  }

 private:
  static constexpr int kBurst = 3000;
  static constexpr float kAfterBurst = kBurst + 1;

  template <class Request>
  static Request with_target(const std::string& name) {
    Request request{};
    request.target = name;
    return request;
  }

  std::string fake_ip(int host) const { return "127.8." + std::to_string(GetParam().net) + "." + std::to_string(host); }

  Json::Value config() const {
    const Scenario& scenario = GetParam();
    Json::Value c;
    c["topic_prefix"] = prefix_;
    c["recorder_dump_path"] = dump_;
    c["devices"] = device_section(devices_);
    if (peer_) {
      c["devices"]["Fake_1"]["type"] = "MotorV2";
      c["devices"]["Fake_1"]["ip"] = fake_ip(31);
    }
    if (imusim_.process) {
      Json::Value& imu = c["devices"]["IMU_1"];
      imu["type"] = "IMU";
      imu["serial_port"] = imusim_.port;
      imu["baud_rate"] = 921600;
      imu["sleep_microseconds"] = 1000;
    }
    Json::Value& workers = c["workers"];
    for (const auto& [name, topic] : std::vector<std::pair<std::string, std::string>>{
             {"SystemStateWorker", "system_state"}, {"PositionControlWorker", "position_control"},
             {"CurrentControlWorker", "current_control"}, {"MotorControlWorker", "motor_control"},
             {"OperationModeWorker", "operation_mode"}, {"EncoderStateWorker", "encoder_state"},
             {"PIDIMMGetWorker", "pid_imm_get"}, {"PIDIMMSetWorker", "pid_imm_set"}}) {
      workers.append(worker(name, topic));
    }
    Json::Value pvc = worker("PVCStateWorker", "pvc_state");
    pvc["protocol"] = scenario.pvc_protocol;
    pvc["request_freq"] = scenario.pvc_hz;
    workers.append(pvc);
    Json::Value imu = worker("IMUStateWorker", "imu_state");
    imu["request_freq"] = 20;
    workers.append(imu);
    return c;
  }

  // Every client, matched before the fault: an endpoint created while the bridge is
  // busy can go unmatched for many seconds under the sanitizers.
  template <class F>
  void each_client(F&& f) {
    f(system_, "system_state");
    f(encoder_, "encoder_state");
    f(pvc_, "pvc_state");
    f(position_, "position_control");
    f(current_, "current_control");
    f(control_, "motor_control");
    f(mode_, "operation_mode");
    f(get_gains_, "pid_imm_get");
    f(set_gains_, "pid_imm_set");
    if (GetParam().use_imu) f(imu_, "imu_state");
  }

  // Exchanges with `device` that got no reply, printed in full or counted in summaries.
  long no_response_lines(const std::string& device) const {
    return count_failures(bridge_->lines())[device].no_response;
  }

  // The first failure of a device that answered so far is printed in full at once.
  bool wait_for_no_response(const std::string& device) {
    return bridge_->wait_for_lines(
        [&](const std::string& line) {
          return line.rfind("No response message from UDP. request = ", 0) == 0 &&
                 line.find(", name = " + device + ", config = ") != std::string::npos;
        },
        1, 10s);
  }

  void expect_nothing_from(const std::string& device) {
    std::this_thread::sleep_for(300ms);
    for (const auto& response : system_->responses()) EXPECT_NE(response.source, device);
    for (const auto& response : encoder_->responses()) EXPECT_NE(response.source, device);
    for (const auto& response : pvc_->responses()) EXPECT_NE(response.source, device);
  }

  Expect expected(const std::string& device) const {
    const auto found = GetParam().expect.find(device);
    return found == GetParam().expect.end() ? Expect::Healthy : found->second;
  }

  void expect_healthy_devices_answer() {
    std::vector<std::string> names;
    for (const SimDevice& d : devices_) names.push_back(d.name);
    if (peer_) names.push_back("Fake_1");
    for (const std::string& name : names) {
      if (expected(name) != Expect::Healthy && expected(name) != Expect::Restarted) continue;
      if (name == "Encoder_1") {
        const auto angle = ask(*encoder_, with_target<EncoderStateRequest>(name));
        EXPECT_EQ(angle.status, "OK");
        EXPECT_EQ(angle.angle, 45.0f);
      } else {
        EXPECT_EQ(ask(*system_, with_target<SystemStateRequest>(name)).status, "OK") << name;
      }
    }
  }

  // The dump must be one closed JSON array of [tag, payload, timestamp] items whose
  // timestamps do not decrease, announced by the bridge's last lines.
  void read_dump() {
    const Recording recording = read_recording(read_file(dump_));
    ASSERT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
    int64_t previous = 0;
    for (const RecordedItem& item : recording.items) {
      const std::string& tag = item.tag;
      const size_t at = tag.rfind('@');
      ASSERT_NE(at, std::string::npos) << tag;
      const std::string direction = tag.substr(at);
      ASSERT_TRUE(direction == "@request" || direction == "@reponse") << tag;
      EXPECT_GE(item.timestamp, previous);
      previous = item.timestamp;
      items_.push_back({tag.substr(0, at), direction == "@request", item.payload, item.timestamp});
      Counts& counts = recorded_[items_.back().device];
      ++(items_.back().request ? counts.requests : counts.replies);
    }
    const auto lines = bridge_->lines();
    const std::vector<std::string> tail = {"Dump " + std::to_string(items_.size()) + " items in JsonRecorder.",
                                           "Dump json recorder items to " + dump_, "Bridge has been stopped."};
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), tail);
  }

  // Per device, with D = what the device counted, R = what the dump holds and
  // N = the bridge's "No response" reports, in full or counted in summary lines:
  //   every exchange ends in a recorded reply or a report:  R.requests == R.replies + N
  //   the bridge records no reply that the device did not send:  R.replies <= D.replies
  //   every request reached the device (except while it was down): D.requests == R.requests
  // and per kind of fault what the device answered.
  void reconcile() {
    for (const auto& [device, device_counts] : device_counts_) {
      const Counts recorded = recorded_[device];
      const long reports = no_response_lines(device);
      SCOPED_TRACE(device + ": device " + std::to_string(device_counts.requests) + "/" +
                   std::to_string(device_counts.replies) + ", dump " + std::to_string(recorded.requests) + "/" +
                   std::to_string(recorded.replies) + ", no-response reports " + std::to_string(reports));
      EXPECT_EQ(recorded.requests, recorded.replies + reports);
      EXPECT_LE(recorded.replies, device_counts.replies);
      switch (expected(device)) {
        case Expect::Healthy:
          EXPECT_EQ(device_counts.requests, recorded.requests);
          EXPECT_EQ(device_counts.replies, device_counts.requests);
          EXPECT_GT(recorded.replies, 0);
          break;
        case Expect::Silent:
          EXPECT_EQ(device_counts.requests, recorded.requests);
          EXPECT_GT(recorded.requests, 0);
          EXPECT_EQ(device_counts.replies, 0);
          break;
        case Expect::Late:
          EXPECT_EQ(device_counts.requests, recorded.requests);
          EXPECT_GT(recorded.requests, 0);
          EXPECT_EQ(device_counts.replies, device_counts.requests);
          EXPECT_EQ(recorded.replies, 0);
          break;
        case Expect::Garbage: {
          EXPECT_EQ(device_counts.requests, recorded.requests);
          EXPECT_EQ(device_counts.replies, device_counts.requests);
          EXPECT_GT(recorded.replies, 0);
          // Only this device fails; its failures printed in full do not name it.
          auto failures = count_failures(bridge_->lines());
          const long rejected = failures[device].check_failed + failures[device].parse_failed +
                                failures[""].check_failed + failures[""].parse_failed;
          EXPECT_EQ(rejected, recorded.replies);
          break;
        }
        case Expect::Restarted:
          EXPECT_LE(device_counts.requests, recorded.requests);
          EXPECT_LE(recorded.requests - device_counts.requests, reports);
          EXPECT_EQ(device_counts.replies, device_counts.requests);
          EXPECT_GT(recorded.replies, 0);
          break;
      }
    }
    // Only configured UDP devices appear in the dump.
    for (const auto& [device, counts] : recorded_) EXPECT_EQ(device_counts_.count(device), 1u) << device;
  }

  std::vector<SimDevice> devices_;
  std::string folder_;
  std::string prefix_;
  std::string dump_;
  std::shared_ptr<orvek::dds::Context> context_;
  std::unique_ptr<ChildProcess> devsim_;
  Imusim imusim_;
  std::unique_ptr<ForgedPeer> peer_;
  std::unique_ptr<ChildProcess> bridge_;
  std::unique_ptr<BusClient<SystemStateRequestPubSubType, SystemStateResponsePubSubType>> system_;
  std::unique_ptr<BusClient<EncoderStateRequestPubSubType, EncoderStateResponsePubSubType>> encoder_;
  std::unique_ptr<BusClient<PVCStateRequestPubSubType, PVCStateResponsePubSubType>> pvc_;
  std::unique_ptr<BusClient<PositionControlRequestPubSubType, PositionControlResponsePubSubType>> position_;
  std::unique_ptr<BusClient<CurrentControlRequestPubSubType, CurrentControlResponsePubSubType>> current_;
  std::unique_ptr<BusClient<MotorControlRequestPubSubType, MotorControlResponsePubSubType>> control_;
  std::unique_ptr<BusClient<OperationModeRequestPubSubType, OperationModeResponsePubSubType>> mode_;
  std::unique_ptr<BusClient<PIDIMMGetRequestPubSubType, PIDIMMGetResponsePubSubType>> get_gains_;
  std::unique_ptr<BusClient<PIDIMMSetRequestPubSubType, PIDIMMSetResponsePubSubType>> set_gains_;
  std::unique_ptr<BusClient<IMUStateRequestPubSubType, IMUStateResponsePubSubType>> imu_;
  std::map<std::string, Counts> device_counts_;
  std::map<std::string, Counts> recorded_;
  std::vector<Item> items_;
  int64_t signal_sent_ns_ = 0;
  std::thread stream_;
  std::atomic<bool> stream_done_{false};
};

TEST_P(FaultInjection, EndsInAnOrderlyStopWithReconciledCounts) { run(); }

const Scenario kScenarios[] = {
    Scenario("DeviceStopsAnswering", 1, &FaultInjection::stop_answering)
        .devsim({"--fault", "Joint_1:drop=all"})
        .expecting("Joint_1", Expect::Silent),
    Scenario("DeviceAnswersLate", 2, &FaultInjection::answer_late)
        .devsim({"--fault", "Encoder_1:delay=30"})
        .expecting("Encoder_1", Expect::Late),
    Scenario("DeviceAnswersGarbage", 3, &FaultInjection::answer_garbage)
        .devsim({"--fault", "Joint_1:malformed=1"})
        .expecting("Joint_1", Expect::Garbage)
        .pvc("FastBinary", 50),
    Scenario("RepliesFromAForgedAddress", 4, &FaultInjection::forged_replies)
        .before_start(&FaultInjection::start_forged_peer)
        .then_check(&FaultInjection::no_forged_reply_recorded),
    Scenario("DeviceRestartsWhileThePollRuns", 5, &FaultInjection::device_restarts)
        .expecting("Joint_1", Expect::Restarted)
        .expecting("Joint_2", Expect::Restarted)
        .expecting("Encoder_1", Expect::Restarted),
    Scenario("ImuTerminalCloses", 6, &FaultInjection::imu_port_closes)
        .before_start(&FaultInjection::start_imu)
        .imu_mode()
        .then_check(&FaultInjection::no_imu_traffic_recorded),
    Scenario("ClientPublishesFasterThanTheDeviceAnswers", 7, &FaultInjection::request_burst)
        .devsim({"--fault", "Joint_1:delay=5"})
        .then_check(&FaultInjection::newest_request_won),
    Scenario("SigtermWhileEveryWorkerIsBusy", 8, &FaultInjection::sigterm_while_busy)
        .devsim({"--delay", std::to_string(kBusyReplyDelay.count())})
        .pvc("Json", 200)
        .stopped_by(SIGTERM)
        .then_check(&FaultInjection::an_exchange_spanned_the_signal),
};

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, ::testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
