// Bus requests on real UDP motors played by this test on 127.0.9.x: they take the motor
// before any poll, also when a polling worker shares the motor's client, and every one
// taken from the bus is accounted for in the status.
#include "app/status_report.h"
#include "bus_client.h"
#include "dds/TalvexPubSubTypes.h"
#include "engine/workers.h"
#include "patient_device.h"
#include "udp_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace Talvex;
using test_support::LoopbackPeer;
using Clock = std::chrono::steady_clock;

namespace {

// A motor near its capacity: each request is answered about 1.1 ms after it came. It
// counts the set-points it answered and the polls, and notes the newest set-point's
// position, so that a test can wait for a set-point to have been answered.
class SlowMotor {
 public:
  explicit SlowMotor(const std::string& ip) : port_(ip, 2333) {
    thread_ = std::thread([this] { answer(); });
  }
  ~SlowMotor() {
    stop_ = true;
    thread_.join();
  }
  bool bound() const { return port_.bound(); }
  long set_points() const { return set_points_; }
  long polls() const { return polls_; }
  float last_position() const { return last_position_; }

 private:
  void answer() {
    for (int round = 0; round < 600000 && !stop_; ++round) {  // bounded: ten minutes of 1 ms waits
      const auto request = port_.receive(1ms);
      if (!request) continue;
      std::this_thread::sleep_for(1100us);
      const Json::Value document = Json::parse_string(request->payload);
      const bool set_point = document.isObject() && document["reqTarget"] == "/position_control";
      if (!port_.send_to(request->from, R"({"current":0.0,"position":0.0,"status":"OK","velocity":0.0})")) continue;
      if (set_point) {
        last_position_ = document["position"].asFloat();
        ++set_points_;
      } else {
        ++polls_;
      }
    }
  }

  LoopbackPeer port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> set_points_{0};
  std::atomic<long> polls_{0};
  std::atomic<float> last_position_{0.0f};
  std::thread thread_;
};

class BusRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = std::make_shared<GlobalResources>();
    resources_->dds_context_ = orvek::dds::Context::create();
    ASSERT_TRUE(resources_->dds_context_);
    topic_ = "bus_requests_" + std::to_string(getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    for (auto& worker : workers_) worker->stop();
    workers_.clear();
  }

  std::shared_ptr<UDPSendRecvDeviceInstance> add_motor(const std::string& name, const std::string& ip,
                                                       std::chrono::microseconds timeout) {
    Json::Value entry;
    entry["type"] = "MotorV2";
    entry["ip"] = ip;
    entry["protocol_json_port"] = 2333;
    entry["protocol_fastbinary_port"] = 2335;
    auto device = test_support::create_udp_device(name, entry, timeout);
    resources_->devices_[name] = device;
    return device;
  }

  template <class W>
  std::shared_ptr<W> start(Json::Value entry, const std::string& suffix) {
    entry["topic"] = topic_ + suffix;
    auto worker = std::make_shared<W>(entry);
    workers_.push_back(worker);
    EXPECT_TRUE(worker->run(resources_));
    return worker;
  }

  std::shared_ptr<GlobalResources> resources_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::string topic_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A control program's set-points at 1 kHz to every motor for `ticks` ticks, then one
// marker set-point each (position -1), waited for until every motor has answered it:
// what each motor answered before its marker is the phase's count.
long set_points_answered(PositionControlWorker& worker, std::vector<std::unique_ptr<SlowMotor>>& motors,
                         const std::vector<std::string>& names, int ticks, float position) {
  std::vector<long> before;
  for (const auto& motor : motors) before.push_back(motor->set_points());
  PositionControlRequest set_point;
  set_point.reply_enable = true;
  set_point.position = position;
  auto next = Clock::now();
  for (int tick = 0; tick < ticks; ++tick) {
    for (const std::string& name : names) {
      set_point.target = name;
      worker.subscriber_callback(set_point);
    }
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  set_point.position = -1.0f;
  for (const std::string& name : names) {
    set_point.target = name;
    worker.subscriber_callback(set_point);
  }
  long answered = 0;
  for (size_t i = 0; i < motors.size(); ++i) {
    SlowMotor& motor = *motors[i];
    EXPECT_TRUE(wait_until([&] { return motor.last_position() == -1.0f; }, 10s)) << names[i];
    answered += motor.set_points() - before[i] - 1;
  }
  return answered;
}

// Motors that answer after about 1.1 ms get set-points at 1 kHz each: the set-points
// saturate them. A PVC worker that polls over the same JSON clients without pause must
// not take the motors from them: the set-points answered while it polls are at least
// 90 % of those answered before it started, on the same motors in the same run.
TEST_F(BusRequests, SetPointsKeepTheMotorFromPollsThatShareItsClient) {
  constexpr int kMotors = 8;
  constexpr int kTicks = 1000;
  std::vector<std::unique_ptr<SlowMotor>> motors;
  std::vector<std::string> names;
  for (int i = 1; i <= kMotors; ++i) {
    const std::string ip = "127.0.9." + std::to_string(i);
    motors.push_back(std::make_unique<SlowMotor>(ip));
    ASSERT_TRUE(motors.back()->bound());
    names.push_back("Joint_" + std::to_string(i));
    add_motor(names.back(), ip, test_support::kPatientTimeout);
  }
  auto position = start<PositionControlWorker>(Json::Value(Json::objectValue), "_position");
  const long alone = set_points_answered(*position, motors, names, kTicks, 1.0f);

  Json::Value pvc(Json::objectValue);
  pvc["request_freq"] = 0;
  start<PVCStateWorker>(pvc, "_pvc");
  for (const auto& motor : motors) {
    const long polls = motor->polls();
    ASSERT_TRUE(wait_until([&] { return motor->polls() > polls + 10; }, 10s));
  }
  const long beside_polls = set_points_answered(*position, motors, names, kTicks, 2.0f);
  EXPECT_GT(alone, 0);
  EXPECT_GE(beside_polls * 10, alone * 9) << "alone " << alone << ", beside the polls " << beside_polls;
}

// The sum of the columns that each request taken from the bus ends in.
std::uint64_t accounted(const DeviceActivity& a) {
  return a.answers + a.timeouts + a.bad_replies + a.replaced + a.not_sent + a.refused;
}

// A silent motor gets set-points at 1 kHz: after ten time-outs in a row it rests and
// most set-points are not sent. Over the status period every request taken from the
// bus is in one column (answered, timed out, replaced, not sent or refused), and so is
// one that is not a finite number; a name that is no device is counted apart.
TEST_F(BusRequests, ARestingMotorsRequestsAddUpOverAPeriod) {
  LoopbackPeer silent("127.0.9.50", 2333);
  ASSERT_TRUE(silent.bound());
  auto motor = add_motor("Joint_1", "127.0.9.50", UDPSendRecvDeviceInstance::kExchangeTimeout);
  testing::internal::CaptureStdout();
  auto worker = start<PositionControlWorker>(Json::Value(Json::objectValue), "_position");
  StatusReport report(BridgeStatus{}, resources_->devices_, Json::Value(), nullptr, Clock::now(),
                      resources_->unknown_requests_);
  report.make("running", Clock::now(), 0);

  PositionControlRequest set_point;
  set_point.target = "Joint_1";
  auto next = Clock::now();
  for (int tick = 0; tick < 500; ++tick) {
    worker->subscriber_callback(set_point);
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  set_point.position = std::numeric_limits<float>::quiet_NaN();
  worker->subscriber_callback(set_point);
  set_point.target = "Joint_9";
  worker->subscriber_callback(set_point);
  const auto settled = [&] {
    const DeviceHealth::Reading r = motor->health().reading();
    return r.requests == r.answers + r.timeouts + r.bad_replies + r.replaced + r.not_sent + r.refused;
  };
  const bool added_up = wait_until(settled, 10s);
  const BridgeStatus status = report.make("running", Clock::now(), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(added_up);
  ASSERT_EQ(status.devices.size(), 1u);
  const DeviceActivity& period = status.devices[0].last_period;
  EXPECT_EQ(period.requests, 501u);
  EXPECT_EQ(accounted(period), period.requests);
  EXPECT_EQ(accounted(status.devices[0].since_start), status.devices[0].since_start.requests);
  EXPECT_GE(period.timeouts, static_cast<std::uint64_t>(orvek::udp::ClientImpl::kSilentExchangesBeforeRest));
  EXPECT_GT(period.not_sent, period.timeouts);
  EXPECT_EQ(period.refused, 1u);
  EXPECT_EQ(period.answers, 0u);
  EXPECT_EQ(status.unknown_requests_last_period, 1u);
  EXPECT_EQ(status.unknown_requests_since_start, 1u);
}

// A motor whose every reply comes twice: the copy 0.5 ms after the first, before it
// reads the next request. Each reply's position is the number of the request it
// answers; the motor notes the wall-clock time between sending a reply and its copy.
class DoublingMotor {
 public:
  explicit DoublingMotor(const std::string& ip) : port_(ip, 2333) {}
  ~DoublingMotor() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return port_.bound(); }
  void start() {
    thread_ = std::thread([this] { answer(); });
  }
  long requests() const { return requests_; }
  // The wall-clock time after reply `number` went out and before its copy did.
  std::optional<std::uint64_t> between(long number) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = between_.find(number);
    if (found == between_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void answer() {
    for (int round = 0; round < 600000 && !stop_; ++round) {  // bounded: ten minutes of 1 ms waits
      const auto request = port_.receive(1ms);
      if (!request) continue;
      const long number = ++requests_;
      const std::string reply = R"({"current":0.0,"position":)" + std::to_string(number) +
                                R"(.0,"status":"OK","velocity":0.0})";
      port_.send_to(request->from, reply);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        between_[number] = static_cast<std::uint64_t>(orvek::udp::get_current_timestamp_ns());
      }
      std::this_thread::sleep_for(500us);
      port_.send_to(request->from, reply);
    }
  }

  LoopbackPeer port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> requests_{0};
  std::mutex mutex_;
  std::map<long, std::uint64_t> between_;
  std::thread thread_;
};

// Polled without pause, a motor that answers every request twice never has a copy
// taken for an answer: every PVC sample published is the first reply to its request
// (it reached the bridge before the motor sent its copy), and the extra datagrams are
// counted.
TEST_F(BusRequests, AMotorThatAnswersTwiceHasNoCopyPublished) {
  DoublingMotor motor("127.0.9.60");
  ASSERT_TRUE(motor.bound());
  auto device = add_motor("Joint_1", "127.0.9.60", test_support::kPatientTimeout);
  testing::internal::CaptureStdout();
  Json::Value pvc(Json::objectValue);
  pvc["request_freq"] = 0;
  start<PVCStateWorker>(pvc, "");
  test_support::BusClient<PVCStateRequestPubSubType, PVCStateResponsePubSubType> bus(resources_->dds_context_, topic_);
  ASSERT_TRUE(bus.wait_matched());
  motor.start();
  const bool counted = wait_until(
      [&] { return motor.requests() >= 600 && device->health().reading().extra_datagrams >= 300; }, 30s);
  workers_[0]->stop();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(counted) << motor.requests() << " requests, " << device->health().reading().extra_datagrams
                       << " extra datagrams";

  for (const PVCStateResponse& sample : bus.responses()) {
    const long number = static_cast<long>(sample.position);
    const std::optional<std::uint64_t> copy_after = motor.between(number);
    ASSERT_TRUE(copy_after) << number;
    EXPECT_LT(sample.timestamp, *copy_after) << "the sample of request " << number << " is its reply's copy";
  }
  const DeviceHealth::Reading counts = device->health().reading();
  EXPECT_GT(counts.bad_replies, 0u);
}

}  // namespace
