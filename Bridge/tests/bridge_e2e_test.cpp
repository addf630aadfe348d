// The bridge end to end: the bridge binary, devsim devices on 127.5.<test>.x, and
// this test process as the control program on the bus.
#include "ask.h"
#include "bus_client.h"
#include "failure_counts.h"
#include "imusim_values.h"
#include "robot_test.h"
#include "sim_robot.h"

#include "base/json.h"
#include "dds/TalvexPubSubTypes.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;
using test_support::LoopbackPeer;

namespace {

// Two motors and an encoder, on addresses of their own for each test, so that tests
// can run side by side.
std::vector<SimDevice> robot(int test) {
  // The test number is the third part of the address: robot(3) puts Joint_1 on 127.5.3.11. Two
  // tests with one number would claim the same addresses when run together, so a new test needs a
  // number not yet used, and 9 is taken by the stall test.
  const std::string net = "127.5." + std::to_string(test) + ".";
  return {{"Joint_1", "MotorV2", net + "11"}, {"Joint_2", "MotorV2", net + "12"}, {"Encoder_1", "Encoder", net + "21"}};
}

// The working folder and topic prefix come from RobotTest; this class only hands it the text
// "e2e".
class EndToEnd : public RobotTest {
 protected:
  EndToEnd() : RobotTest("e2e") {}
};

TEST_F(EndToEnd, EveryWorkerKindIsAnswered) {
  const auto devices = robot(1);
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  for (const auto& [name, topic] : std::vector<std::pair<std::string, std::string>>{
           {"SystemStateWorker", "system_state"}, {"PVCStateWorker", "pvc_state"},
           {"PositionControlWorker", "position_control"}, {"CurrentControlWorker", "current_control"},
           {"MotorControlWorker", "motor_control"}, {"OperationModeWorker", "operation_mode"},
           {"EncoderStateWorker", "encoder_state"}, {"PIDIMMGetWorker", "pid_imm_get"},
           {"PIDIMMSetWorker", "pid_imm_set"}}) {
    workers.append(worker(name, topic));
  }
  // Only the PVC worker polls (without pause, having no rate): its topic carries answers
  // that nobody asked for, and each request's answer is told apart by what it shows.
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);

  auto position = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");
  PositionControlRequest set_point;
  set_point.target = "Joint_2";
  set_point.reply_enable = true;
  set_point.position = 1.5f;
  set_point.velocity_ff = 0.25f;
  const auto placed = ask(*position, set_point);
  EXPECT_EQ(placed.source, "Joint_2");
  EXPECT_EQ(placed.status, "OK");
  EXPECT_EQ(placed.position, 1.5f);
  // The device counts its set-points; one whose answer came too late for the bridge
  // and was asked for again counts as well.
  EXPECT_GE(placed.current_id, 1);

  auto pvc = client<PVCStateRequestPubSubType, PVCStateResponsePubSubType>("pvc_state");
  PVCStateRequest read;
  read.target = "Joint_2";
  // A poll whose reply came before the set-point's shows the old position, however late
  // it is published: only a reply that arrived after the set-point's shows the new one.
  const auto after_set_point = [&](const PVCStateResponse& response) {
    return response.source == read.target && response.timestamp > placed.timestamp;
  };
  const auto state = ask(*pvc, read, after_set_point);
  EXPECT_EQ(state.position, 1.5f);
  EXPECT_EQ(state.status, "OK");
  read.target = "Joint_1";
  EXPECT_EQ(ask(*pvc, read).position, 0.0f);

  auto current = client<CurrentControlRequestPubSubType, CurrentControlResponsePubSubType>("current_control");
  CurrentControlRequest current_set_point;
  current_set_point.target = "Joint_1";
  current_set_point.reply_enable = true;
  current_set_point.current = -0.75f;
  EXPECT_EQ(ask(*current, current_set_point).current, -0.75f);

  auto control = client<MotorControlRequestPubSubType, MotorControlResponsePubSubType>("motor_control");
  MotorControlRequest control_word;
  control_word.target = "Joint_1";
  control_word.control_word = 15;
  EXPECT_EQ(ask(*control, control_word).status, "OK");
  auto system = client<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state");
  SystemStateRequest system_request;
  system_request.target = "Joint_1";
  EXPECT_EQ(ask(*system, system_request).state, 15);

  auto mode = client<OperationModeRequestPubSubType, OperationModeResponsePubSubType>("operation_mode");
  OperationModeRequest mode_request;
  mode_request.target = "Joint_1";
  mode_request.mode_of_operation = 8;
  EXPECT_EQ(ask(*mode, mode_request).status, "OK");

  auto set_gains = client<PIDIMMSetRequestPubSubType, PIDIMMSetResponsePubSubType>("pid_imm_set");
  PIDIMMSetRequest gains;
  gains.target = "Joint_1";
  gains.control_position_kp_imm = 30.0f;
  gains.control_velocity_kp_imm = 0.75f;
  gains.control_velocity_ki_imm = 0.125f;
  EXPECT_EQ(ask(*set_gains, gains).status, "OK");
  auto get_gains = client<PIDIMMGetRequestPubSubType, PIDIMMGetResponsePubSubType>("pid_imm_get");
  PIDIMMGetRequest gains_request;
  gains_request.target = "Joint_1";
  const auto read_gains = ask(*get_gains, gains_request);
  EXPECT_EQ(read_gains.control_position_kp_imm, 30.0f);
  EXPECT_EQ(read_gains.control_velocity_kp_imm, 0.75f);
  EXPECT_EQ(read_gains.control_velocity_ki_imm, 0.125f);
  EXPECT_EQ(read_gains.control_current_kp_imm, 1.2f);

  auto encoder = client<EncoderStateRequestPubSubType, EncoderStateResponsePubSubType>("encoder_state");
  EncoderStateRequest encoder_request;
  encoder_request.target = "Encoder_1";
  const auto angle = ask(*encoder, encoder_request);
  EXPECT_EQ(angle.source, "Encoder_1");
  EXPECT_EQ(angle.angle, 45.0f);
  EXPECT_FLOAT_EQ(angle.radian, 0.785398f);

  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(bridge->lines().back(), "Bridge has been stopped.");
}

TEST_F(EndToEnd, UnknownTargetsAndSilentDevices) {
  const auto devices = robot(2);
  auto devsim = start_devsim(devices, {"--fault", "Joint_2:drop=all"});
  Json::Value workers(Json::arrayValue);
  workers.append(worker("SystemStateWorker", "system_state"));
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);
  auto system = client<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state");

  SystemStateRequest request;
  // A target from the bus is printed as one line of bounded length, whatever it holds.
  const std::string forged = "Device J2 answers again after 3 failed exchanges in 0.5 s";
  struct Unknown {
    std::string target;
    std::string printed;
  };
  const Unknown unknown[] = {
      {"Joint_9", "Joint_9"},
      {"x]\n" + forged + "\n[", "x]\\n" + forged + "\\n["},
      {std::string(65536, 'J'), std::string(256, 'J') + "... (65280 more bytes)"},
  };
  for (const Unknown& u : unknown) {
    request.target = u.target;
    EXPECT_TRUE(publish_until_printed(*system, request, *bridge, "Can not found device by name: [" + u.printed + "]"))
        << u.printed;
  }
  for (const std::string& line : bridge->lines()) {
    EXPECT_NE(line, forged);
    EXPECT_LT(line.size(), 512u) << line.substr(0, 80);
  }
  // A first answer shows that responses reach this client, too.
  request.target = "Joint_1";
  ask(*system, request);
  system->clear();
  request.target = "Joint_2";  // never answers
  ASSERT_TRUE(system->publish(request));
  request.target = "Joint_1";
  ASSERT_TRUE(system->publish(request));
  ASSERT_TRUE(system->wait_for_responses(1, 10s));
  EXPECT_TRUE(bridge->wait_for_line("No response message from UDP.", 10s));
  std::this_thread::sleep_for(200ms);
  const auto responses = system->responses();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].source, "Joint_1");
  EXPECT_EQ(stop_process(*bridge), 0);
}

TEST_F(EndToEnd, NewestRequestWinsWhileADeviceIsBusy) {
  const auto devices = robot(3);
  // Each answer takes 4 ms: the second and third requests arrive while the first is
  // in its exchange, and the third replaces the second in the slot.
  auto devsim = start_devsim(devices, {"--fault", "Joint_1:delay=4"});
  Json::Value workers(Json::arrayValue);
  workers.append(worker("PositionControlWorker", "position_control"));
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);
  auto position = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");
  PositionControlRequest request;
  request.target = "Joint_1";
  request.reply_enable = true;
  bool seen = false;
  // Timing on a loaded machine can spoil a round; a few bounded rounds are allowed.
  for (int round = 0; round < 5 && !seen; ++round) {
    position->clear();
    for (float value : {1.0f, 2.0f, 3.0f}) {
      request.position = value + 10.0f * round;
      position->publish(request);
      if (value == 1.0f) std::this_thread::sleep_for(1ms);
    }
    position->wait_for_responses(3, 1s);
    const auto responses = position->responses();
    seen = responses.size() == 2 && responses[0].position == 1.0f + 10.0f * round &&
           responses[1].position == 3.0f + 10.0f * round;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(stop_process(*bridge), 0);
}

TEST_F(EndToEnd, FastBinaryOnAWorkerWithoutABinaryForm) {
  const auto devices = robot(4);
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(worker("PositionControlWorker", "position_control"));
  workers[0]["protocol"] = "FastBinary";
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->wait_for_line("Config " + prefix_ + "position_control to FastBinary protocol."));
  auto position = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");
  PositionControlRequest request;
  request.target = "Joint_1";
  EXPECT_TRUE(publish_until_printed(*position, request, *bridge, "Recv a null message."));
  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  const auto lines = devsim->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "devsim: counts Joint_1 requests=0 replies=0 json_requests=0 json_replies=0 "
                      "fastbinary_requests=0 fastbinary_replies=0"),
            lines.end());
  EXPECT_TRUE(position->responses().empty());
}

// Every motor is polled and published, the encoder never; the rate is the benchmarks'.
TEST_F(EndToEnd, PvcPollingPublishesEveryMotor) {
  const auto devices = robot(5);
  for (const char* protocol : {"Json", "FastBinary"}) {
    auto devsim = start_devsim(devices);
    Json::Value workers(Json::arrayValue);
    workers.append(worker("PVCStateWorker", std::string("pvc_") + protocol));
    workers[0]["request_freq"] = 200;
    workers[0]["protocol"] = protocol;
    auto bridge = start_bridge(config(devices, workers), folder_);
    ASSERT_TRUE(bridge);
    auto pvc = client<PVCStateRequestPubSubType, PVCStateResponsePubSubType>(std::string("pvc_") + protocol);
    EXPECT_TRUE(bridge->wait_for_line("PVC sleep_us_ = 5000"));
    EXPECT_TRUE(pvc->wait_for_responses_from("Joint_1", 20, 20s)) << protocol;
    EXPECT_TRUE(pvc->wait_for_responses_from("Joint_2", 20, 20s)) << protocol;
    EXPECT_EQ(pvc->count_from("Encoder_1"), 0u) << protocol;
    EXPECT_EQ(stop_process(*bridge), 0);
  }
}

// The motor is played by this process, which notes when each poll arrives. The bridge
// is stopped (SIGSTOP) for half a second: once it runs again, the polls go on at no
// more than one round a period, with no burst for the rounds it missed.
TEST_F(EndToEnd, PollsKeepTheirScheduleAfterTheBridgeStalls) {
  using Clock = std::chrono::steady_clock;
  const SimDevice motor{"Joint_1", "MotorV2", "127.5.9.11"};
  LoopbackPeer peer(motor.ip, 2335);
  ASSERT_TRUE(peer.bound());
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  std::atomic<bool> done{false};
  std::thread device([&] {
    const std::string reply("\x1a\x3f\xc0\0\0\x40\0\0\0\xbf\x80\0\0", 13);
    for (int i = 0; i < 100000 && !done; ++i) {
      const auto request = peer.receive(20ms);
      if (!request) continue;
      peer.send_to(request->from, reply);
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.push_back(Clock::now());
    }
  });
  const auto polls_in = [&](Clock::time_point from, Clock::duration span) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(arrivals.begin(), arrivals.end(), [&](auto at) { return at >= from && at < from + span; });
  };

  Json::Value workers(Json::arrayValue);
  workers.append(worker("PVCStateWorker", "pvc_state"));
  workers[0]["request_freq"] = 100;
  workers[0]["protocol"] = "FastBinary";
  auto bridge = start_bridge(config({motor}, workers), folder_);
  ASSERT_TRUE(bridge);
  EXPECT_TRUE(bridge->wait_for_line("PVC sleep_us_ = 10000"));
  std::this_thread::sleep_for(500ms);
  const auto counted = Clock::now();
  std::this_thread::sleep_for(1s);
  bridge->send_signal(SIGSTOP);
  std::this_thread::sleep_for(500ms);
  const auto resumed = Clock::now();
  bridge->send_signal(SIGCONT);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stop_process(*bridge), 0);
  done = true;
  device.join();

  // At most one round per 10 ms period, and one late round after the stall.
  EXPECT_LE(polls_in(counted, 1s), 102);
  EXPECT_LE(polls_in(resumed, 100ms), 12);
  EXPECT_GT(polls_in(resumed, 500ms), 0);
}

TEST_F(EndToEnd, AWorkerThatFailsToStartStopsTheStartUp) {
  const auto devices = robot(6);
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  const char* topics[] = {"w1", "w2", "w3", "w4", "w5"};
  for (const char* topic : topics) workers.append(worker("SystemStateWorker", topic));
  workers[2]["protocol"] = "json";
  auto bridge = launch_bridge(write_config(config(devices, workers), folder_), folder_);
  EXPECT_EQ(bridge->wait_exit(20s), 1);
  const auto lines = bridge->lines();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("Config " + prefix_ + "w1 to Json protocol."));
  EXPECT_TRUE(has("Config " + prefix_ + "w2 to Json protocol."));
  EXPECT_FALSE(has("Config " + prefix_ + "w4 to Json protocol."));
  const std::vector<std::string> tail = {"Failed to startup worker [SystemStateWorker]", "Failed to startup application.",
                                         "Bridge has been stopped."};
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), tail);
}

TEST_F(EndToEnd, RecorderDumpsTheTraffic) {
  const auto devices = robot(7);
  // Each reply held, so that the requests of one worker wait for the other's exchanges
  // and take the device over as each ends.
  auto devsim = start_devsim(devices, {"--delay", "2"});
  Json::Value workers(Json::arrayValue);
  workers.append(worker("SystemStateWorker", "system_state"));
  workers.append(worker("PVCStateWorker", "pvc_state"));
  Json::Value c = config(devices, workers);
  const std::string dump = folder_ + "/traffic.json";
  c["recorder_dump_path"] = dump;
  auto bridge = start_bridge(c, folder_);
  ASSERT_TRUE(bridge);
  auto system = client<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state");
  SystemStateRequest request;
  request.target = "Joint_1";
  ask(*system, request);
  ask(*system, request);
  EXPECT_EQ(stop_process(*bridge), 0);
  const Json::Value items = Json::parse_file(dump);
  // Per device, each request is followed by its own reply (a state's or a read-out's),
  // unless the bridge reported that none came in time: a reply is recorded before the
  // device is handed to the next exchange, whichever worker's it is.
  ASSERT_TRUE(items.isArray());
  const std::string state_request = R"({"method":"GET","reqTarget":"/state"})";
  std::map<std::string, long> requests;
  std::map<std::string, long> replies;
  std::map<std::string, Json::Value> previous;
  bool asked = false;
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    const std::string tag = items[i][0].asString();
    const std::string device = tag.substr(0, tag.find('@'));
    if (tag == device + "@request") {
      ++requests[device];
      asked = asked || items[i][1].asString() == state_request;
    } else {
      ++replies[device];
      EXPECT_EQ(tag, device + "@reponse");
      const Json::Value& request = previous[device];
      ASSERT_EQ(request[0].asString(), device + "@request") << i;
      const char* answer = request[1].asString() == state_request ? "\"state\"" : "\"position\"";
      EXPECT_NE(items[i][1].asString().find(answer), std::string::npos) << i << " " << items[i][1].asString();
    }
    previous[device] = items[i];
  }
  EXPECT_TRUE(asked);
  EXPECT_GE(replies["Joint_1"], 2);
  const auto lines = bridge->lines();
  const auto failures = count_failures(lines);
  for (const auto& [device, sent] : requests) {
    const auto failed = failures.find(device);
    EXPECT_EQ(sent, replies[device] + (failed != failures.end() ? failed->second.no_response : 0)) << device;
  }
  const std::vector<std::string> tail = {"Dump " + std::to_string(items.size()) + " items in JsonRecorder.",
                                         "Dump json recorder items to " + dump, "Bridge has been stopped."};
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), tail);
  for (Json::ArrayIndex i = 1; i < items.size(); ++i) EXPECT_GE(items[i][2].asInt64(), items[i - 1][2].asInt64());
}

TEST_F(EndToEnd, ImuStateIsPolledInImuMode) {
  const auto devices = robot(8);
  auto devsim = start_devsim(devices);
  const Imusim imusim = start_imusim({"--rate", "200"});
  ASSERT_FALSE(imusim.port.empty());

  Json::Value workers(Json::arrayValue);
  workers.append(worker("IMUStateWorker", "imu_state"));
  workers[0]["request_freq"] = 100;
  workers.append(worker("SystemStateWorker", "system_state"));
  Json::Value c = config(devices, workers);
  c["devices"]["IMU_1"]["type"] = "IMU";
  c["devices"]["IMU_1"]["serial_port"] = imusim.port;
  c["devices"]["IMU_1"]["baud_rate"] = 921600;
  c["devices"]["IMU_1"]["sleep_microseconds"] = 2000;
  auto bridge = start_bridge(c, folder_, {"use_imu"});
  ASSERT_TRUE(bridge);
  auto imu = client<IMUStateRequestPubSubType, IMUStateResponsePubSubType>("imu_state");
  // Frame after frame, the simulator's values.
  const auto good = [](const IMUStateResponse& response) { return response.status == "OK"; };
  EXPECT_TRUE(imu->wait_until(
      [&](const auto& responses) { return std::count_if(responses.begin(), responses.end(), good) >= 20; }, 20s));
  for (const auto& response : imu->responses()) {
    EXPECT_EQ(response.source, "IMU_1");
    if (!good(response)) continue;
    expect_imusim_values(response);
    EXPECT_GE(response.system_time_ms, 1000u);
  }
  EXPECT_EQ(stop_process(*bridge), 0);
}

}  // namespace
