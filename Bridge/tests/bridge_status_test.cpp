// The bridge status as a control program sees it on the bus: a device that goes
// silent turns ERROR and back to OK once it answers again; a device that answers late
// now and then is WARN with its time-outs; an IMU whose line goes quiet is STALE, and
// ERROR once it hangs up; the counts match what the devices themselves counted; a
// reader that starts late gets the current status at once. Devices on 127.23.<test>.x,
// played by devsim, imusim or this test.
#include "ask.h"
#include "robot_test.h"
#include "status_watch.h"
#include "udp_peer.h"

#include "dds/TalvexPubSubTypes.h"
#include "recording/recording_format.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

constexpr auto kStateWait = 20s;

// "devsim: counts NAME requests=R replies=S ..." lines.
std::map<std::string, std::pair<long, long>> devsim_counts(const std::vector<std::string>& lines) {
  std::map<std::string, std::pair<long, long>> counts;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string devsim, word, name, requests, replies;
    if (!(in >> devsim >> word >> name >> requests >> replies) || word != "counts") continue;
    counts[name] = {std::stol(requests.substr(requests.find('=') + 1)), std::stol(replies.substr(replies.find('=') + 1))};
  }
  return counts;
}

// The names of the process's threads, as top -H shows them.
std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

std::string first_line_of_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[512] = "";
  if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  return line;
}

class BridgeStatusTest : public RobotTest {
 protected:
  BridgeStatusTest() : RobotTest("status") {}

  std::string net(int test) const { return "127.23." + std::to_string(test) + "."; }

  // The bridge answering system_state requests and, with a rate, polling PVC.
  void start(const std::vector<SimDevice>& devices, int pvc_hz, Json::Value extra = Json::Value()) {
    Json::Value workers;
    workers.append(worker("SystemStateWorker", "system_state"));
    if (pvc_hz > 0) workers.append(worker("PVCStateWorker", "pvc_state", pvc_hz));
    Json::Value c = config(devices, workers);
    for (const std::string& member : extra.getMemberNames()) c[member] = extra[member];
    bridge_ = start_bridge(c, folder_);
    ASSERT_TRUE(bridge_);
    watch_ = std::make_unique<StatusWatch>(context_, prefix_ + "bridge_status");
  }

  // The first status in which `device` satisfies `wanted`.
  std::optional<BridgeStatus> wait_for_device(const std::string& device,
                                              const std::function<bool(const DeviceStatus&)>& wanted) {
    return watch_->wait_for(
        [&](const BridgeStatus& status) {
          const DeviceStatus* d = device_of(status, device);
          return d != nullptr && wanted(*d);
        },
        kStateWait);
  }

  std::unique_ptr<ChildProcess> bridge_;
  std::unique_ptr<StatusWatch> watch_;
};

const auto is_ok = [](const DeviceStatus& d) { return d.level == "OK" && d.connectivity == "up"; };

TEST_F(BridgeStatusTest, SilentDeviceTurnsErrorAndOkWhenItAnswersAgain) {
  const SimDevice joint_1{"Joint_1", "MotorV2", net(1) + "11"};
  const SimDevice joint_2{"Joint_2", "MotorV2", net(1) + "12"};
  auto devsim_1 = start_devsim({joint_1});
  auto devsim_2 = start_devsim({joint_2});
  ASSERT_NO_FATAL_FAILURE(start({joint_1, joint_2}, 50));

  ASSERT_TRUE(wait_for_device("Joint_1", is_ok));
  // Each worker's exchange loop carries the worker's name, cut to the kernel's 15 characters.
  const std::set<std::string> threads = thread_names(bridge_->pid());
  for (const char* name : {"SystemStateWork", "PVCStateWorker", "status"}) EXPECT_EQ(threads.count(name), 1u) << name;

  devsim_1->send_signal(SIGSTOP);
  const auto error = wait_for_device("Joint_1", [](const DeviceStatus& d) { return d.level == "ERROR"; });
  ASSERT_TRUE(error);
  const DeviceStatus& silent = *device_of(*error, "Joint_1");
  EXPECT_EQ(silent.connectivity, "down");
  EXPECT_GT(silent.last_period.timeouts, 0u);
  EXPECT_EQ(silent.last_period.answers, 0u);
  EXPECT_NE(silent.reason.find("no good answer for "), std::string::npos) << silent.reason;
  EXPECT_EQ(error->level, "ERROR");
  // The other device goes on answering (on a loaded machine, maybe slowly).
  EXPECT_NE(device_of(*error, "Joint_2")->level, "ERROR") << device_of(*error, "Joint_2")->reason;
  std::cout << "ERROR " << static_cast<double>(error->timestamp - silent.last_answer_time) / 1e9
            << " s after the last good answer, status period " << error->period_ms << " ms\n";

  devsim_1->send_signal(SIGCONT);
  const auto again = wait_for_device("Joint_1", is_ok);
  ASSERT_TRUE(again);
  EXPECT_GT(device_of(*again, "Joint_1")->last_answer_time, silent.last_answer_time);
  // The bridge is OK again once both are; Joint_2, slowed with the machine, may lag a
  // period behind in WARN.
  const auto all_ok = watch_->wait_for(
      [](const BridgeStatus& status) {
        return status.level == "OK" && std::all_of(status.devices.begin(), status.devices.end(), is_ok);
      },
      kStateWait);
  EXPECT_TRUE(all_ok);

  EXPECT_EQ(stop_process(*bridge_), 0);
}

// Joint_2 is played by this test: every second request is answered 30 ms late, after
// the bridge's exchange has timed out; the others at once.
TEST_F(BridgeStatusTest, DeviceAnsweringLateNowAndThenIsWarnWithItsTimeouts) {
  const SimDevice joint_1{"Joint_1", "MotorV2", net(2) + "11"};
  const SimDevice joint_2{"Joint_2", "MotorV2", net(2) + "12"};
  auto devsim = start_devsim({joint_1});
  LoopbackPeer late(joint_2.ip, 2333);
  ASSERT_TRUE(late.bound());
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const std::string reply = R"({"current":0.5,"position":2.5,"status":"OK","velocity":0.0})";
    for (long request = 0; request < 100000 && !stop; ) {
      const auto datagram = late.receive(100ms);
      if (!datagram) continue;
      if (++request % 2 == 0) std::this_thread::sleep_for(30ms);
      late.send_to(datagram->from, reply);
    }
  });
  ASSERT_NO_FATAL_FAILURE(start({joint_1, joint_2}, 10));

  const auto warn = wait_for_device("Joint_2", [](const DeviceStatus& d) {
    return d.level == "WARN" && d.last_period.timeouts > 0 && d.last_period.answers > 0;
  });
  stop = true;
  peer.join();
  ASSERT_TRUE(warn);
  const DeviceStatus& device = *device_of(*warn, "Joint_2");
  EXPECT_EQ(device.connectivity, "slow");
  EXPECT_EQ(device.reason.rfind(std::to_string(device.last_period.timeouts) + " of " +
                                    std::to_string(device.last_period.exchanges) + " exchanges timed out",
                                0),
            0u)
      << device.reason;
  EXPECT_GE(device.since_start.timeouts, device.last_period.timeouts);
  EXPECT_NE(device_of(*warn, "Joint_1")->level, "ERROR");
  EXPECT_EQ(stop_process(*bridge_), 0);
}

TEST_F(BridgeStatusTest, ImuWhoseLineGoesQuietIsStale) {
  ProcessOptions options;
  options.args = {"--rate", "200"};
  auto imusim = std::make_unique<ChildProcess>(built_program("tools/imusim/imusim"), options);
  const std::string prefix = "imusim: port ";
  ASSERT_TRUE(imusim->wait_for_line(prefix, 10s));
  const std::string port = imusim->lines().front().substr(prefix.size());

  Json::Value c;
  c["topic_prefix"] = prefix_;
  Json::Value& imu = c["devices"]["IMU_1"];
  imu["type"] = "IMU";
  imu["serial_port"] = port;
  imu["baud_rate"] = 921600;
  imu["sleep_microseconds"] = 1000;
  c["workers"].append(worker("IMUStateWorker", "imu_state", 20));
  bridge_ = start_bridge(c, folder_, {"use_imu"});
  ASSERT_TRUE(bridge_);
  watch_ = std::make_unique<StatusWatch>(context_, prefix_ + "bridge_status");

  const auto receiving = wait_for_device("IMU_1", [](const DeviceStatus& d) {
    return d.level == "OK" && d.line_state == "receiving" && d.frame_age_ms >= 0;
  });
  ASSERT_TRUE(receiving);
  EXPECT_EQ(device_of(*receiving, "IMU_1")->address, port);

  imusim->send_signal(SIGSTOP);
  // The period in which the line fell quiet can still count the exchange that took its
  // last frame; the first whole period of the quiet line has no answer, and each poll
  // that found no new frame was answered "Error": a refused reply.
  const auto stale = wait_for_device("IMU_1", [](const DeviceStatus& d) {
    return d.level == "STALE" && d.last_period.answers == 0 && d.last_period.bad_replies > 0;
  });
  imusim->send_signal(SIGCONT);
  ASSERT_TRUE(stale);
  const DeviceStatus& quiet = *device_of(*stale, "IMU_1");
  EXPECT_EQ(quiet.line_state, "quiet");
  EXPECT_EQ(quiet.connectivity, "down");
  EXPECT_GT(quiet.frame_age_ms, 1000.0f);
  EXPECT_NE(quiet.reason.find("newest frame "), std::string::npos) << quiet.reason;

  EXPECT_TRUE(wait_for_device("IMU_1", [](const DeviceStatus& d) { return d.level == "OK"; }));

  // The terminal's other side closes, as when an adapter is unplugged.
  imusim->send_signal(SIGKILL);
  EXPECT_EQ(imusim->wait_exit(5s), -1);
  const auto hung = wait_for_device("IMU_1", [](const DeviceStatus& d) { return d.level == "ERROR"; });
  ASSERT_TRUE(hung);
  EXPECT_EQ(device_of(*hung, "IMU_1")->line_state, "hung up");
  EXPECT_EQ(device_of(*hung, "IMU_1")->reason, "serial line hung up");
  EXPECT_EQ(stop_process(*bridge_), 0);
}

// Polls and bus requests for a while, then the stop: the last status, published after
// every worker has ended, holds what devsim counted, device by device: every request is
// an exchange, every exchange ended in an answer or a time-out, and every reply the
// bridge took (the recorder's) is an answer. A reply devsim sent that came after the
// time-out (a loaded machine) is a time-out, not an answer.
TEST_F(BridgeStatusTest, LastStatusCountsWhatTheDevicesCounted) {
  const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", net(4) + "11"}, {"Joint_2", "MotorV2", net(4) + "12"}};
  auto devsim = start_devsim(devices, {"--fault", "Joint_2:drop=4"});
  const std::string dump = folder_ + "/traffic.json";
  Json::Value extra;
  extra["recorder_dump_path"] = dump;
  ASSERT_NO_FATAL_FAILURE(start(devices, 100, extra));
  auto system = client<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state");
  constexpr int kAsked = 5;
  SystemStateRequest request;
  request.target = "Joint_1";
  for (int i = 0; i < kAsked; ++i) EXPECT_EQ(ask(*system, request).status, "OK");
  ASSERT_TRUE(wait_for_device("Joint_2", [](const DeviceStatus& d) { return d.since_start.exchanges >= 200; }));

  EXPECT_EQ(stop_process(*bridge_), 0);
  const auto last = watch_->wait_for([](const BridgeStatus& s) { return s.state == "stopped"; }, kStateWait);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  ASSERT_TRUE(last);
  const auto counted = devsim_counts(devsim->lines());
  ASSERT_EQ(counted.size(), 2u);
  std::ifstream file(dump);
  const Recording recording = read_recording(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
  std::map<std::string, std::uint64_t> recorded_replies;
  for (const RecordedItem& item : recording.items) {
    const auto at = item.tag.find("@reponse");
    if (at != std::string::npos) ++recorded_replies[item.tag.substr(0, at)];
  }

  for (const SimDevice& device : devices) {
    SCOPED_TRACE(device.name);
    const DeviceActivity& total = device_of(*last, device.name)->since_start;
    const auto [requests, replies] = counted.at(device.name);
    EXPECT_EQ(total.exchanges, static_cast<std::uint64_t>(requests));
    EXPECT_EQ(total.answers + total.timeouts, total.exchanges);
    EXPECT_EQ(total.bad_replies, 0u);
    EXPECT_EQ(total.answers, recorded_replies[device.name]);
    EXPECT_LE(total.answers, static_cast<std::uint64_t>(replies));
    EXPECT_GE(total.timeouts, static_cast<std::uint64_t>(requests - replies));
    EXPECT_GE(total.polls_asked, total.polls_published);
  }
  EXPECT_EQ(counted.at("Joint_1").first, counted.at("Joint_1").second);
  EXPECT_GT(counted.at("Joint_2").first, counted.at("Joint_2").second);
  // Every answer but those to the bus requests was a published poll; ask() sends a
  // request at most three times.
  const DeviceActivity& asked = device_of(*last, "Joint_1")->since_start;
  EXPECT_GE(asked.answers - asked.polls_published, static_cast<std::uint64_t>(kAsked));
  EXPECT_LE(asked.answers - asked.polls_published, static_cast<std::uint64_t>(3 * kAsked));
  EXPECT_EQ(device_of(*last, "Joint_2")->since_start.polls_published,
            device_of(*last, "Joint_2")->since_start.answers);
}

// A recording at limits of a few kilobytes rolls over again and again while the bridge
// polls: the status counts the files rolled and the kept recordings removed, the log
// says so for each, and every file left is a complete array within the limits.
TEST_F(BridgeStatusTest, RecorderRollingOverIsCountedAndEveryFileIsComplete) {
  const SimDevice joint_1{"Joint_1", "MotorV2", net(6) + "11"};
  auto devsim = start_devsim({joint_1});
  constexpr std::uint64_t kFile = 4096;
  constexpr std::uint64_t kTotal = 4 * kFile;
  Json::Value extra;
  extra["recorder_dump_path"] = folder_ + "/traffic.json";
  extra["recorder_max_file_bytes"] = Json::UInt64(kFile);
  extra["recorder_max_total_bytes"] = Json::UInt64(kTotal);
  ASSERT_NO_FATAL_FAILURE(start({joint_1}, 100, extra));
  const auto rolled = watch_->wait_for(
      [](const BridgeStatus& s) { return s.recorder_rolled >= 5 && s.recorder_removed >= 2; }, kStateWait);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->recorder_state, "recording");
  EXPECT_EQ(stop_process(*bridge_), 0);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  EXPECT_GE(bridge_->count_lines("The dump path " + folder_ + "/traffic.json reached its limit of 4096 bytes"),
            rolled->recorder_rolled);
  EXPECT_GE(bridge_->count_lines("Removed the oldest kept recording " + folder_ + "/traffic."),
            rolled->recorder_removed);

  std::uint64_t total = 0;
  size_t files = 0;
  DIR* dir = opendir(folder_.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("traffic", 0) != 0) continue;
    ++files;
    const std::string text = read_file(folder_ + "/" + name);
    total += text.size();
    EXPECT_LE(text.size(), kFile) << name;
    const Recording recording = read_recording(text);
    EXPECT_EQ(recording.ending, Recording::Ending::Closed) << name << ": " << recording.error;
    EXPECT_FALSE(recording.items.empty()) << name;
  }
  closedir(dir);
  EXPECT_GE(files, 2u);
  EXPECT_LE(total, kTotal);
}

// With a period of a minute, a reader that starts after the bridge can only have the
// status the bridge published when it started, kept for late readers.
TEST_F(BridgeStatusTest, ReaderStartingLateGetsTheCurrentStatusAtOnce) {
  const SimDevice joint_1{"Joint_1", "MotorV2", net(5) + "11"};
  auto devsim = start_devsim({joint_1});
  Json::Value extra;
  extra["bridge_status"]["period_ms"] = 60000;
  extra["recorder_dump_path"] = folder_ + "/traffic.json";
  ASSERT_NO_FATAL_FAILURE(start({joint_1}, 0, extra));

  const auto status = watch_->wait_for([](const BridgeStatus&) { return true; }, kStateWait);
  ASSERT_TRUE(status);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(status->host, host);
  EXPECT_EQ(status->version, BRIDGE_VERSION);
  const std::string path = folder_ + "/bridge_config.json";
  EXPECT_EQ(status->config_path, path);
  EXPECT_EQ(status->config_sha256 + "  " + path + "\n", first_line_of_command("sha256sum " + path));
  EXPECT_EQ(status->imu_mode, "no_imu");
  EXPECT_EQ(status->data_representation, "XCDR1");
  EXPECT_EQ(status->state, "running");
  EXPECT_EQ(status->period_ms, 60000u);
  EXPECT_LE(status->start_time, status->timestamp);
  EXPECT_EQ(status->recorder_state, "recording");
  EXPECT_EQ(status->recorder_file, folder_ + "/traffic.json");
  ASSERT_EQ(status->devices.size(), 1u);
  EXPECT_EQ(status->devices[0].name, "Joint_1");
  EXPECT_EQ(status->devices[0].type, "MotorV2");
  EXPECT_EQ(status->devices[0].address, joint_1.ip);
  EXPECT_EQ(status->devices[0].line_state, "");
  EXPECT_EQ(status->devices[0].frame_age_ms, -1.0f);
  EXPECT_EQ(stop_process(*bridge_), 0);
}

}  // namespace
