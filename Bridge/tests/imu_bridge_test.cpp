// The bridge in IMU mode as a user runs it, with the IMU on a pseudo-terminal (imusim's,
// or one this test holds): a "serial_port" that is not a terminal stops start-up; a
// line that goes silent, hangs up or vanishes never keeps SIGINT from stopping the
// bridge; an optional IMU that is unplugged and plugged back is published again;
// requests of other workers that name the IMU are refused, and leave its polled stream
// going, with its values.
#include "bus_client.h"
#include "imusim_values.h"
#include "pty_pair.h"
#include "sim_robot.h"

#include "dds/TalvexPubSubTypes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

const std::string kRunning = "Application has running...";
const std::string kStopped = "Bridge has been stopped.";

// IMU_1 on `port`, polled by an IMUStateWorker.
Json::Value imu_config(const std::string& port, int sleep_microseconds, int request_freq) {
  Json::Value c;
  Json::Value& imu = c["devices"]["IMU_1"];
  imu["type"] = "IMU";
  imu["serial_port"] = port;
  imu["baud_rate"] = 921600;
  imu["sleep_microseconds"] = sleep_microseconds;
  c["workers"].append(worker("IMUStateWorker", "imu_state", request_freq));
  return c;
}

TEST(ImuBridge, PortThatIsNotATerminalFailsStartUp) {
  // Under /dev, where a "serial_port" path must lie.
  const std::string base = "/dev/shm/imu_bridge_" + std::to_string(getpid());
  const std::string fifo = base + "_fifo";
  const std::string file = base + "_file";
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(file) << "not a line";
  const std::string folder = test_folder("imu_bridge");
  for (const std::string& port : {fifo, file, std::string("/dev/null")}) {
    SCOPED_TRACE(port);
    auto bridge = launch_bridge(write_config(imu_config(port, 1000, 10), folder), folder, {"use_imu"});
    EXPECT_EQ(bridge->wait_exit(20s), 1);
    const auto lines = bridge->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Cannot open serial port by name: " + port), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), kRunning), lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kStopped);
  }
  unlink(fifo.c_str());
  unlink(file.c_str());
}

enum class LineFault { WentSilent, HungUp, Vanished };

TEST(ImuBridge, SigintStopsTheBridgeWhateverBecameOfItsLine) {
  const std::string folder = test_folder("imu_bridge");
  for (LineFault fault : {LineFault::WentSilent, LineFault::HungUp, LineFault::Vanished}) {
    SCOPED_TRACE(static_cast<int>(fault));
    std::string port;
    Imusim imusim;
    PtyPair pty;
    if (fault == LineFault::Vanished) {
      ASSERT_TRUE(pty.ok());
      port = pty.path();
    } else {
      // Gone silent: 300 frames, then the port stays open without a byte.
      std::vector<std::string> args = {"--rate", "1000"};
      if (fault == LineFault::WentSilent) args.insert(args.end(), {"--count", "300", "--linger-ms", "120000"});
      imusim = start_imusim(args);
      ASSERT_FALSE(imusim.port.empty());
      port = imusim.port;
    }
    // Pauses of 200 ms: an exchange on a quiet line lasts a second.
    auto bridge = start_bridge(imu_config(port, 200000, 20), folder, {"use_imu"});
    ASSERT_TRUE(bridge);
    std::this_thread::sleep_for(500ms);
    if (fault == LineFault::HungUp) {
      imusim.process->send_signal(SIGKILL);
      imusim.process->wait_exit(5s);
    } else if (fault == LineFault::Vanished) {
      pty.hang_up();
      EXPECT_NE(access(port.c_str(), F_OK), 0) << "the terminal's path is still there";
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(bridge->running());
    EXPECT_EQ(stop_process(*bridge), 0);
    const auto lines = bridge->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kStopped);
  }
}

// Whether a good IMU state has been published within `bound`.
bool published_ok(BusClient<IMUStateRequestPubSubType, IMUStateResponsePubSubType>& imu,
                  std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  for (const auto start = Clock::now(); Clock::now() - start < bound; std::this_thread::sleep_for(50ms)) {
    for (const auto& response : imu.responses()) {
      if (response.status == "OK") return true;
    }
  }
  return false;
}

// Started before the IMU is plugged in, the IMU unplugged (its simulator killed) and
// plugged back (a new simulator, the stable name pointed at its terminal).
TEST(ImuBridge, AnOptionalImuIsPublishedWheneverItsLineIsThere) {
  const std::string link = "/dev/shm/imu_bridge_by_id_" + std::to_string(getpid());
  unlink(link.c_str());
  const std::string prefix = "imu_replug" + std::to_string(getpid()) + "/";
  Json::Value c = imu_config(link, 1000, 50);
  c["devices"]["IMU_1"]["optional"] = true;
  c["topic_prefix"] = prefix;
  auto bridge = start_bridge(c, test_folder("imu_bridge"), {"use_imu"});
  ASSERT_TRUE(bridge->running());
  auto context = orvek::dds::Context::create();
  ASSERT_TRUE(context);
  BusClient<IMUStateRequestPubSubType, IMUStateResponsePubSubType> imu(context, prefix + "imu_state");
  ASSERT_TRUE(imu.wait_matched());

  const std::string hung_up = "Serial line " + link + " of device IMU_1 hung up";
  const auto is_hang_up = [&](const std::string& line) { return line.find(hung_up) != std::string::npos; };
  for (size_t plugged = 0; plugged < 2; ++plugged) {
    SCOPED_TRACE(plugged);
    const Imusim imusim = start_imusim({"--rate", "200"});
    ASSERT_FALSE(imusim.port.empty());
    imu.clear();
    ASSERT_EQ(symlink(imusim.port.c_str(), link.c_str()), 0);
    EXPECT_TRUE(published_ok(imu, 10s));
    for (const auto& response : imu.responses()) {
      if (response.status == "OK") expect_imusim_values(response);
    }
    imusim.process->send_signal(SIGKILL);
    imusim.process->wait_exit(5s);
    unlink(link.c_str());
    // This plug's own hang-up, not the one logged for the plug before it.
    EXPECT_TRUE(bridge->wait_for_lines(is_hang_up, plugged + 1, 10s));
  }
  EXPECT_EQ(stop_process(*bridge), 0);
  const auto lines = bridge->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       hung_up + "; it is opened again about once a second "
                       "until it is back"),
            2);
  // Each opening of the line prints nothing of its own: no fault, no line.
  EXPECT_EQ(bridge->count_lines("standard input is not a terminal device"), 0u);
  EXPECT_EQ(bridge->count_lines("isatty"), 0u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStopped);
}

TEST(ImuBridge, OtherWorkersRequestsForTheImuAreRefusedAndItsPolledStreamKeepsItsValues) {
  const Imusim imusim = start_imusim({"--rate", "1000"});
  ASSERT_FALSE(imusim.port.empty());
  const std::string prefix = "imu_bridge" + std::to_string(getpid()) + "/";
  Json::Value c = imu_config(imusim.port, 1000, 50);
  c["topic_prefix"] = prefix;
  c["workers"].append(worker("SystemStateWorker", "system_state"));
  c["workers"].append(worker("EncoderStateWorker", "encoder_state"));
  c["workers"].append(worker("PositionControlWorker", "position_control"));
  auto bridge = start_bridge(c, test_folder("imu_bridge"), {"use_imu"});
  ASSERT_TRUE(bridge);

  auto context = orvek::dds::Context::create();
  ASSERT_TRUE(context);
  BusClient<IMUStateRequestPubSubType, IMUStateResponsePubSubType> imu(context, prefix + "imu_state");
  BusClient<SystemStateRequestPubSubType, SystemStateResponsePubSubType> system(context, prefix + "system_state");
  BusClient<EncoderStateRequestPubSubType, EncoderStateResponsePubSubType> encoder(context, prefix + "encoder_state");
  BusClient<PositionControlRequestPubSubType, PositionControlResponsePubSubType> position(context,
                                                                                          prefix + "position_control");
  ASSERT_TRUE(imu.wait_matched());
  ASSERT_TRUE(system.wait_matched());
  ASSERT_TRUE(encoder.wait_matched());
  ASSERT_TRUE(position.wait_matched());
  ASSERT_TRUE(imu.wait_for_responses(1, 10s));

  // Requests on the three other topics, a set-point among them, every 2 ms, all naming
  // IMU_1, until the poll has published 50 good frames, 30 rounds were sent and each
  // worker has printed its first refusal in full; the others are counted.
  imu.clear();
  SystemStateRequest system_request;
  system_request.target = "IMU_1";
  EncoderStateRequest encoder_request;
  encoder_request.target = "IMU_1";
  PositionControlRequest set_point;
  set_point.target = "IMU_1";
  set_point.reply_enable = true;
  set_point.position = 1.5f;
  const std::string refusal =
      "Refused request for device [IMU_1]: IMU_1 is an IMU and answers only imu state requests";
  const auto good = [](const auto& response) { return response.source == "IMU_1" && response.status == "OK"; };
  const auto count_good = [&](auto& bus) {
    const auto responses = bus.responses();
    return static_cast<size_t>(std::count_if(responses.begin(), responses.end(), good));
  };
  for (int i = 0; i < 10000 && (count_good(imu) < 50 || i < 30 || bridge->count_lines(refusal) < 3); ++i) {
    system.publish(system_request);
    encoder.publish(encoder_request);
    position.publish(set_point);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(count_good(imu), 50u);
  EXPECT_EQ(bridge->count_lines(refusal), 3u);
  EXPECT_EQ(system.responses().size(), 0u);
  EXPECT_EQ(encoder.responses().size(), 0u);
  EXPECT_EQ(position.responses().size(), 0u);

  uint32_t previous = 0;
  for (const auto& response : imu.responses()) {
    EXPECT_EQ(response.source, "IMU_1");
    if (response.status != "OK") continue;
    expect_imusim_values(response);
    // Each frame is answered once, the newest first.
    EXPECT_GT(response.system_time_ms, previous);
    previous = response.system_time_ms;
  }
  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_GE(bridge->count_lines("more requests for [IMU_1] in "), 1u);
  for (const std::string& line : bridge->lines()) {
    if (line.find("more requests for [IMU_1] in ") == std::string::npos) continue;
    EXPECT_NE(line.find(": a kind of request the device does not answer"), std::string::npos) << line;
  }
}

}  // namespace
