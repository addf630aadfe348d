// Replies judged by when they arrived, across processes: the bridge binary, devsim
// devices on 127.11.<scenario>.x and this test process as the control program. The
// bridge is held up while a late reply waits for it, devices answer seconds late
// while set-points go to them, a whole robot falls silent and comes back, and replies
// end in a C string's terminator. No response may be published from a reply that came
// after its exchange's time-out, and none may carry another request's answer.
#include "bus_client.h"
#include "private_network.h"
#include "sim_robot.h"

#include "dds/TalvexPubSubTypes.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

using Clock = std::chrono::steady_clock;
using SystemClient = BusClient<SystemStateRequestPubSubType, SystemStateResponsePubSubType>;
using PvcClient = BusClient<PVCStateRequestPubSubType, PVCStateResponsePubSubType>;
using PositionClient = BusClient<PositionControlRequestPubSubType, PositionControlResponsePubSubType>;

class ArrivalIntegrity;
using Step = void (ArrivalIntegrity::*)();

struct Scenario {
  const char* name;
  int net;  // 127.11.<net>.x
  int motors;
  std::vector<std::string> devsim_args;
  Step step;
  int pvc_freq = 1000;
  const char* pvc_protocol = "FastBinary";
  int late_ms = 0;  // how late the late device answers
};

std::ostream& operator<<(std::ostream& out, const Scenario& s) { return out << s.name; }

template <class Client>
size_t responses_from(Client& bus, const std::string& device) {
  size_t count = 0;
  for (const auto& response : bus.responses()) count += response.source == device ? 1 : 0;
  return count;
}

// The CPU time a thread of the process has used, by its name; 0 when there is none.
double thread_cpu_seconds(pid_t pid, const std::string& thread_name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double seconds = 0;
  while (const dirent* entry = readdir(dir)) {
    std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != thread_name) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    // utime and stime are the 12th and 13th fields after the name.
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i >= 11) ticks += std::stol(field);
    }
    seconds += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return seconds;
}

size_t open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

class ArrivalIntegrity : public ::testing::TestWithParam<Scenario> {
 public:
  void SetUp() override {
    const Scenario& s = GetParam();
    for (int i = 1; i <= s.motors; ++i) {
      devices_.push_back({"Joint_" + std::to_string(i), "MotorV2", "127.11." + std::to_string(s.net) + "." +
                                                                       std::to_string(i)});
    }
    const std::string run = "arrival" + std::to_string(getpid()) + "_" + s.name;
    folder_ = testing::TempDir() + run;
    mkdir(folder_.c_str(), 0755);
    prefix_ = run + "/";
  }

  void run() {
    (this->*GetParam().step)();
    stop_processes();
  }

  // --- the steps -------------------------------------------------------------

  // Joint_7 answers every poll 12 ms after it, past the 10 ms time-out. The bridge is
  // stopped for 200 ms five times; each time the late reply waits in the socket when it
  // continues, and must still count as late.
  void held_up_bridge_takes_no_late_reply() {
    ASSERT_NO_FATAL_FAILURE(start({pvc_worker()}));
    auto pvc = client<PvcClient>("pvc_state");
    ASSERT_TRUE(pvc->wait_for_responses(8, 10s));
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(kill(bridge_->pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(kill(bridge_->pid(), SIGCONT), 0);
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(responses_from(*pvc, "Joint_1"), 0u);
    EXPECT_EQ(responses_from(*pvc, "Joint_7"), 0u);
    stop_processes();
    const DeviceCounts late = counted("Joint_7");
    EXPECT_GT(late.requests, 0);
    EXPECT_EQ(late.replies, late.requests);
  }

  // Joint_1 hangs: it answers every request, set-points and polls alike, seconds late,
  // while a set-point goes to each joint every 20 ms. The port range holds 200 ports,
  // so that the ports of timed-out exchanges come round again within seconds.
  void replies_seconds_late_answer_nothing() {
    if (!enter_private_network("40000 40199")) GTEST_SKIP() << "needs a network of its own to narrow the port range";
    ASSERT_NO_FATAL_FAILURE(start({pvc_worker(), worker("PositionControlWorker", "position_control")}));
    auto pvc = client<PvcClient>("pvc_state");
    auto position = client<PositionClient>("position_control");
    const auto until = Clock::now() + std::chrono::milliseconds(GetParam().late_ms) + 3s;
    PositionControlRequest set_point;
    set_point.reply_enable = true;
    for (int i = 0; Clock::now() < until; ++i) {
      set_point.position = static_cast<float>(i);
      for (const char* joint : {"Joint_1", "Joint_2"}) {
        set_point.target = joint;
        position->publish(set_point);
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(responses_from(*pvc, "Joint_1"), 0u);
    EXPECT_EQ(responses_from(*position, "Joint_1"), 0u);
    EXPECT_GT(responses_from(*position, "Joint_2"), 0u);
    // Joint_2's set-point answers are its own: never a read-out's reply.
    for (const auto& response : position->responses()) EXPECT_GT(response.current_id, 0) << response.source;
    stop_processes();
    const DeviceCounts late = counted("Joint_1");
    EXPECT_GT(late.requests, 0);
    EXPECT_EQ(late.replies, late.requests);
  }

  // Every motor is silent for three seconds, in a port range of 5000 ports, then answers
  // again: the bridge keeps to the range, and every motor is published once more.
  void silent_robot_comes_back() {
    if (!enter_private_network("40000 44999")) GTEST_SKIP() << "needs a network of its own to narrow the port range";
    ASSERT_NO_FATAL_FAILURE(start({pvc_worker()}));
    auto pvc = client<PvcClient>("pvc_state");
    const size_t descriptors_before = open_descriptors(bridge_->pid());
    std::this_thread::sleep_for(3s);
    const size_t descriptors_silent = open_descriptors(bridge_->pid());
    EXPECT_EQ(pvc->responses().size(), 0u);
    devsim_->send_signal(SIGUSR1);
    ASSERT_TRUE(devsim_->wait_for_line("devsim: faults ended", 5s));
    for (const SimDevice& device : devices_) {
      const auto deadline = Clock::now() + 20s;
      while (responses_from(*pvc, device.name) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      EXPECT_GT(responses_from(*pvc, device.name), 0u) << device.name << " was not published again";
    }
    EXPECT_EQ(bridge_->count_lines("Failed to create socket"), 0u);
    EXPECT_LE(descriptors_silent, descriptors_before + 16) << "sockets left open while the robot was silent";
  }

  // Joint_1 ends every JSON reply with a zero byte.
  void terminated_replies_are_read() {
    ASSERT_NO_FATAL_FAILURE(start({pvc_worker(), worker("SystemStateWorker", "system_state")}));
    auto system = client<SystemClient>("system_state");
    auto pvc = client<PvcClient>("pvc_state");
    SystemStateRequest request;
    request.target = "Joint_1";
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      system->publish(request);
      answered = system->wait_for_responses(1, 3s);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(system->responses()[0].status, "OK");
    ASSERT_TRUE(pvc->wait_for_responses(10, 10s));
    // A reply that was read and refused names its bytes; the bare line is a time-out's
    // empty reply, which a loaded machine may bring.
    const auto lines = bridge_->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.rfind("Parse response failed: ", 0) == 0 &&
                                     line != "Parse response failed: ";
                            }),
              0);
  }

  // Without a rate, rounds follow each other as fast as devices answer; silent devices
  // do not make the poller spin, and are asked only now and then.
  void no_rate_with_silent_devices() {
    ASSERT_NO_FATAL_FAILURE(start({pvc_worker()}));
    const double cpu_before = thread_cpu_seconds(bridge_->pid(), "poller");
    std::this_thread::sleep_for(3s);
    const double cpu = thread_cpu_seconds(bridge_->pid(), "poller") - cpu_before;
    std::printf("poller CPU with %d silent motors and no rate: %.2f s in 3 s\n", GetParam().motors, cpu);
    stop_processes();
    for (const SimDevice& device : devices_) {
      // Ten exchanges before it rests, then one every 100 ms.
      EXPECT_LE(counted(device.name).requests, 60) << device.name;
    }
  }

 private:
  Json::Value pvc_worker() const {
    Json::Value entry = worker("PVCStateWorker", "pvc_state");
    entry["protocol"] = GetParam().pvc_protocol;
    entry["request_freq"] = GetParam().pvc_freq;
    return entry;
  }

  void start(const std::vector<Json::Value>& workers) {
    devsim_ = start_devsim(devices_, GetParam().devsim_args);
    Json::Value config;
    config["topic_prefix"] = prefix_;
    config["devices"] = device_section(devices_);
    for (const Json::Value& entry : workers) config["workers"].append(entry);
    bridge_ = start_bridge(config, folder_);
    ASSERT_TRUE(bridge_);
    context_ = orvek::dds::Context::create();
    ASSERT_TRUE(context_);
  }

  template <class Client>
  std::unique_ptr<Client> client(const std::string& topic) {
    auto bus = std::make_unique<Client>(context_, prefix_ + topic);
    EXPECT_TRUE(bus->wait_matched()) << topic;
    return bus;
  }

  // The bridge first, so that devsim's counts are final when it stops.
  void stop_processes() {
    if (bridge_ && bridge_->running()) {
      EXPECT_EQ(stop_process(*bridge_), 0);
    }
    if (devsim_ && devsim_->running()) {
      EXPECT_EQ(stop_process(*devsim_, SIGTERM), 0);
    }
  }

  // Requests and replies that devsim counted for a device when it stopped.
  DeviceCounts counted(const std::string& device) const {
    const auto counts = devsim_counts(devsim_->lines());
    const auto found = counts.find(device);
    EXPECT_NE(found, counts.end()) << "no counts for " << device;
    return found == counts.end() ? DeviceCounts{} : found->second;
  }

  std::vector<SimDevice> devices_;
  std::string folder_;
  std::string prefix_;
  std::shared_ptr<orvek::dds::Context> context_;
  std::unique_ptr<ChildProcess> devsim_;
  std::unique_ptr<ChildProcess> bridge_;
};

TEST_P(ArrivalIntegrity, NoLateReplyIsPublished) { run(); }

const Scenario kScenarios[] = {
    {"HeldUpBridgeTakesNoLateReply", 1, 8, {"--fault", "Joint_7:delay=12"},
     &ArrivalIntegrity::held_up_bridge_takes_no_late_reply},
    {"RepliesOneAndAHalfSecondsLateAnswerNothing", 2, 2, {"--fault", "Joint_1:delay=1500"},
     &ArrivalIntegrity::replies_seconds_late_answer_nothing, 1000, "Json", 1500},
    {"RepliesFiveSecondsLateAnswerNothing", 3, 2, {"--fault", "Joint_1:delay=5000"},
     &ArrivalIntegrity::replies_seconds_late_answer_nothing, 1000, "FastBinary", 5000},
    {"SilentRobotComesBack", 4, 64, {"--drop", "all"}, &ArrivalIntegrity::silent_robot_comes_back},
    {"TerminatedRepliesAreRead", 5, 2, {"--fault", "Joint_1:terminator=1"},
     &ArrivalIntegrity::terminated_replies_are_read, 100, "Json"},
    {"NoRateWithSilentDevices", 6, 8, {"--drop", "all"}, &ArrivalIntegrity::no_rate_with_silent_devices, 0},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, ArrivalIntegrity, ::testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
