// What a bridge that runs for days needs, end to end: the bridge binary with devsim
// devices on 127.14.<test>.x and this test process as the control program. The
// recording streams into its file and survives a kill; a dump path that cannot be
// written never stops the bridge; a device that stops answering keeps the log small
// while every one of its failures is counted. Every participant is on UDP over the
// loopback interface only, since the bridge is killed.
#include "ask.h"
#include "bus_client.h"
#include "failure_counts.h"
#include "loopback_udp_bus.h"
#include "robot_test.h"
#include "sim_robot.h"
#include "streamed_dump.h"

#include "base/json.h"
#include "dds/TalvexPubSubTypes.h"
#include "recording/recording_format.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

LOOPBACK_UDP_BUS_FOR_EVERY_PARTICIPANT();

// The position a FastBinary read-out reply carries (big-endian float at offset 1).
float read_out_position(const std::string& reply) {
  std::uint32_t bits = 0;
  for (size_t i = 1; i < 5; ++i) bits = (bits << 8) | static_cast<unsigned char>(reply[i]);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool is_reply(const RecordedItem& item, const std::string& device) { return item.tag == device + "@reponse"; }
bool is_request(const RecordedItem& item, const std::string& device) { return item.tag == device + "@request"; }

class LongRun : public RobotTest {
 protected:
  LongRun() : RobotTest("longrun") {}

  void SetUp() override {
    RobotTest::SetUp();
    dump_ = folder_ + "/traffic.json";
  }

  // Joint_1 and Joint_2 on 127.14.<test>.11 and .12.
  static std::vector<SimDevice> motors(int test) {
    const std::string net = "127.14." + std::to_string(test) + ".";
    return {{"Joint_1", "MotorV2", net + "11"}, {"Joint_2", "MotorV2", net + "12"}};
  }

  Json::Value config(const std::vector<SimDevice>& devices, const Json::Value& workers, const std::string& dump) const {
    Json::Value c = RobotTest::config(devices, workers);
    c["recorder_dump_path"] = dump;
    return c;
  }

  // Everything printed after the bridge reported running.
  static std::vector<std::string> lines_after_start(ChildProcess& bridge) {
    const auto lines = bridge.lines();
    auto running = std::find(lines.begin(), lines.end(), "Application has running...");
    return std::vector<std::string>(running == lines.end() ? lines.begin() : running + 1, lines.end());
  }

  std::string dump_;
};

TEST_F(LongRun, AKilledBridgeLeavesEveryItemWrittenSoFar) {
  const auto devices = motors(1);
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(worker("PositionControlWorker", "position_control"));
  Json::Value pvc = worker("PVCStateWorker", "pvc_state");
  pvc["protocol"] = "FastBinary";
  pvc["request_freq"] = 100;
  workers.append(pvc);
  auto bridge = start_bridge(config(devices, workers, dump_), folder_);
  ASSERT_TRUE(bridge);
  auto position = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");

  PositionControlRequest request;
  request.target = "Joint_1";
  request.reply_enable = true;
  const std::vector<float> positions = {1.5f, 2.5f, 3.5f, 4.5f};
  for (float p : positions) {
    request.position = p;
    EXPECT_EQ(ask(*position, request).position, p);
  }
  // The file holds the traffic while the bridge runs, the binary read-outs included.
  Recording before_kill;
  ASSERT_TRUE(wait_for_recording(
      dump_,
      [&](const Recording& r) {
        return std::any_of(r.items.begin(), r.items.end(), [&](const RecordedItem& item) {
          return is_reply(item, "Joint_1") && item.payload.size() == 13 && read_out_position(item.payload) == 4.5f;
        });
      },
      before_kill))
      << "no read-out of the last set-point reached the file";
  EXPECT_EQ(before_kill.ending, Recording::Ending::Unterminated);

  bridge->send_signal(SIGKILL);
  EXPECT_EQ(bridge->wait_exit(10s), -1);
  const std::string text = read_file(dump_);
  const Recording after_kill = read_recording(text);
  ASSERT_TRUE(after_kill.ending == Recording::Ending::Unterminated || after_kill.ending == Recording::Ending::Cut)
      << after_kill.error;
  if (after_kill.ending == Recording::Ending::Unterminated) {
    // As docs/operation.md says: add the closing bracket.
    Json::Value appended;
    ASSERT_TRUE(Json::Reader().parse(text + "]", appended));
    EXPECT_EQ(appended.size(), after_kill.items.size());
  }
  // Whatever was in the file before the kill is still there, byte for byte.
  ASSERT_GE(after_kill.items.size(), before_kill.items.size());
  for (size_t i = 0; i < before_kill.items.size(); ++i) {
    EXPECT_EQ(after_kill.items[i].tag, before_kill.items[i].tag) << i;
    EXPECT_EQ(after_kill.items[i].payload, before_kill.items[i].payload) << i;
    EXPECT_EQ(after_kill.items[i].timestamp, before_kill.items[i].timestamp) << i;
  }
  // Every set-point and its answer; every read-out exactly as it went over the wire.
  for (float p : positions) {
    const auto sent = std::count_if(after_kill.items.begin(), after_kill.items.end(), [&](const RecordedItem& item) {
      return is_request(item, "Joint_1") &&
             item.payload.find("\"position\":" + Json::real_to_text(p)) != std::string::npos;
    });
    EXPECT_GE(sent, 1) << p;
  }
  size_t read_outs = 0;
  for (const RecordedItem& item : after_kill.items) {
    if (item.payload.size() == 1 && is_request(item, "Joint_1")) {
      EXPECT_EQ(item.payload, "\x1a");
    }
    if (!is_reply(item, "Joint_1") || item.payload.front() == '{') continue;
    ++read_outs;
    EXPECT_EQ(item.payload.size(), 13u);
    const float p = read_out_position(item.payload);
    EXPECT_TRUE(p == 0.0f || std::find(positions.begin(), positions.end(), p) != positions.end()) << p;
  }
  EXPECT_GT(read_outs, 0u);
}

TEST_F(LongRun, ADumpPathThatCannotBeOpenedIsReportedAtStartUp) {
  const auto devices = motors(2);
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(worker("SystemStateWorker", "system_state"));
  const std::string dump = folder_ + "/missing/traffic.json";
  auto bridge = start_bridge(config(devices, workers, dump), folder_);
  ASSERT_TRUE(bridge);
  const auto lines = bridge->lines();
  const auto failed = std::find(lines.begin(), lines.end(), "Filed to open the dump path " + dump + ": No such file or directory");
  EXPECT_LT(failed, std::find(lines.begin(), lines.end(), "Application has running..."));

  auto system = client<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state");
  SystemStateRequest request;
  request.target = "Joint_1";
  EXPECT_EQ(ask(*system, request).status, "OK");
  EXPECT_EQ(stop_process(*bridge), 0);
  const auto tail = lines_after_start(*bridge);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()),
            (std::vector<std::string>{"Not found any avaliable messages to dump.", "Bridge has been stopped."}));
}

TEST_F(LongRun, AFailingDumpKeepsTheBridgeServing) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const auto devices = motors(3);
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(worker("SystemStateWorker", "system_state"));
  auto bridge = start_bridge(config(devices, workers, "/dev/full"), folder_);
  ASSERT_TRUE(bridge);
  auto system = client<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state");
  SystemStateRequest request;
  request.target = "Joint_1";
  EXPECT_EQ(ask(*system, request).status, "OK");
  const std::string failure = "Failed to write the dump path /dev/full: No space left on device. Later items are dropped.";
  EXPECT_TRUE(bridge->wait_for_line(failure, 10s));
  for (const char* target : {"Joint_1", "Joint_2", "Joint_1"}) {
    request.target = target;
    EXPECT_EQ(ask(*system, request).status, "OK") << target;
  }
  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(bridge->count_lines(failure), 1u);
  const auto lines = bridge->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Dump 0 items in JsonRecorder.");
  const std::string lost = lines[lines.size() - 2];
  const std::string suffix = " recorder items: the dump /dev/full is incomplete.";
  ASSERT_EQ(lost.rfind("Lost ", 0), 0u) << lost;
  ASSERT_NE(lost.find(suffix), std::string::npos) << lost;
  EXPECT_GE(std::stol(lost.substr(5)), 8);  // four exchanges, a request and a reply each
  EXPECT_EQ(lines.back(), "Bridge has been stopped.");
}

TEST_F(LongRun, AnUnpluggedDeviceKeepsTheLogSmallAndEveryFailureCounted) {
  const auto devices = motors(4);
  // Only Joint_1 is played; nothing answers Joint_2.
  auto devsim = start_devsim({devices[0]});
  Json::Value workers(Json::arrayValue);
  Json::Value pvc = worker("PVCStateWorker", "pvc_state");
  pvc["request_freq"] = 200;
  workers.append(pvc);
  auto bridge = start_bridge(config(devices, workers, dump_), folder_);
  ASSERT_TRUE(bridge);
  // Once it has kept silent for ten exchanges, the device is asked every tenth of a second.
  constexpr long kFailures = 30;
  Recording streamed;
  EXPECT_TRUE(wait_for_recording(
      dump_, [](const Recording& r) {
        return std::count_if(r.items.begin(), r.items.end(),
                             [](const RecordedItem& item) { return is_request(item, "Joint_2"); }) >= kFailures;
      },
      streamed));
  EXPECT_EQ(stop_process(*bridge), 0);

  const Recording recording = read_recording(read_file(dump_));
  ASSERT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
  long unanswered = 0;
  long answered = 0;
  for (const RecordedItem& item : recording.items) {
    unanswered += is_request(item, "Joint_2") ? 1 : 0;
    answered += is_reply(item, "Joint_1") ? 1 : 0;
    EXPECT_FALSE(is_reply(item, "Joint_2"));
  }
  ASSERT_GE(unanswered, kFailures);
  EXPECT_GT(answered, 0);

  // Polling starts before the start-up ends: the first failure may be printed before
  // "Application has running...". The log is measured from that first failure on.
  const auto all = bridge->lines();
  const auto lines = std::vector<std::string>(
      std::find_if(all.begin(), all.end(),
                   [](const std::string& line) { return line.rfind("No response message from UDP", 0) == 0; }),
      all.end());
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 1;
  std::string log;
  for (const std::string& line : all) log += line + "\n";
  // Printed in full, each of these takes a few hundred bytes.
  EXPECT_LT(bytes, 4096u) << log;
  auto counts = count_failures(lines);
  EXPECT_EQ(counts["Joint_2"].no_response, unanswered) << log;
  // The empty reply of a failed exchange also fails to parse: said in full once per
  // failing device (such lines name no device), never counted again. (On a loaded
  // machine Joint_1 may miss a time-out too.)
  EXPECT_EQ(counts["Joint_2"].parse_failed, 0) << log;
  EXPECT_GE(counts[""].parse_failed, 1) << log;
  EXPECT_LE(counts[""].parse_failed, 2) << log;
}

}  // namespace
