// A control program of another vendor: cyclone_peer, written with Cyclone DDS on types
// that idlc generates from Talvex.idl, against the bridge on "XCDR2", both over UDP on
// the loopback interface only. devsim plays the devices on 127.6.1.x.
#include "ctl_output.h"
#include "loopback_profiles.h"
#include "sim_robot.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

using namespace std::chrono_literals;
using namespace test_support;

namespace {

using Fields = std::map<std::string, std::string>;

// "response name=value;name=value" as the peer prints a response.
Fields response_fields(const std::string& line) {
  Fields fields;
  const std::string head = "response ";
  if (line.rfind(head, 0) != 0) return fields;
  size_t start = head.size();
  while (start < line.size()) {
    size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    const std::string pair = line.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) fields[pair.substr(0, equals)] = pair.substr(equals + 1);
    start = end + 1;
  }
  return fields;
}

std::uint64_t wall_clock_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class CyclonePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing starts unless both middlewares are kept on loopback.
    ASSERT_EQ(fastdds_profile_leaves_loopback(fastdds_profile_), "") << fastdds_profile_;
    ASSERT_EQ(cyclonedds_config_leaves_loopback(cyclone_config_), "") << cyclone_config_;
    folder_ = test_folder("cyclone");
    prefix_ = "cyc" + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    dump_ = folder_ + "/traffic.json";

    const std::vector<SimDevice> devices = {{"Joint_1", "MotorV2", "127.6.1.11"},
                                            {"Joint_2", "MotorV2", "127.6.1.12"},
                                            {"Encoder_1", "Encoder", "127.6.1.21"}};
    devsim_ = start_devsim(devices);
    Json::Value config;
    config["topic_prefix"] = prefix_;
    config["data_representation"] = "XCDR2";
    config["recorder_dump_path"] = dump_;
    config["devices"] = device_section(devices);
    for (const auto& [name, topic] : std::vector<std::pair<std::string, std::string>>{
             {"PositionControlWorker", "position_control"},
             {"PVCStateWorker", "pvc_state"},
             {"EncoderStateWorker", "encoder_state"}}) {
      Json::Value entry;
      entry["name"] = name;
      entry["topic"] = topic;
      config["workers"].append(entry);
    }
    config["workers"][1]["request_freq"] = 20;
    bridge_ = start_bridge(config, folder_, {}, fastdds_env());
    ASSERT_TRUE(bridge_);
  }

  std::map<std::string, std::optional<std::string>> fastdds_env() const {
    return {{"FASTDDS_DEFAULT_PROFILES_FILE", fastdds_profile_}};
  }

  // Runs the peer to its end; its responses' fields, after checking its exit status.
  std::vector<Fields> run_peer(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.args = {prefix_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env["CYCLONEDDS_URI"] = "file://" + cyclone_config_;
    options.merge_stderr = true;
    ChildProcess peer(built_program("Bridge/tests/cyclone/cyclone_peer"), options);
    const int status = peer.wait_exit(40s);
    std::string printed;
    std::vector<Fields> responses;
    for (const std::string& line : peer.lines()) {
      printed += line + "\n";
      if (line.rfind("response ", 0) == 0) responses.push_back(response_fields(line));
    }
    EXPECT_EQ(status, 0) << printed;
    return responses;
  }

  // The bridge stopped in order; every device document it sent to `device` for `path`,
  // with the time it was sent.
  std::vector<std::pair<std::uint64_t, std::string>> requests_sent(const std::string& device, const std::string& path) {
    EXPECT_EQ(stop_process(*bridge_), 0);
    const Json::Value items = Json::parse_file(dump_);
    EXPECT_TRUE(items.isArray());
    std::vector<std::pair<std::uint64_t, std::string>> sent;
    for (const Json::Value& item : items) {
      const std::string payload = item[1].asString();
      if (item[0].asString() == device + "@request" && payload.find("\"" + path + "\"") != std::string::npos) {
        sent.emplace_back(item[2].asUInt64(), payload);
      }
    }
    return sent;
  }

  const std::string fastdds_profile_ = test_profile("fastdds_loopback_udp.xml");
  const std::string cyclone_config_ = test_profile("cyclonedds_loopback.xml");
  std::string folder_;
  std::string prefix_;
  std::string dump_;
  std::unique_ptr<ChildProcess> devsim_;
  std::unique_ptr<ChildProcess> bridge_;
};

TEST_F(CyclonePeer, SetPointPvcStreamAndEncoderThroughTheBridge) {
  const auto placed = run_peer({"set_point", "Joint_1", "1.5"});
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].at("source"), "Joint_1");
  EXPECT_EQ(placed[0].at("status"), "OK");
  EXPECT_EQ(placed[0].at("position"), "1.5");
  // The device's count of set-points: the peer publishes its request again until an
  // answer comes, and while the bridge's response writer and the peer's reader are
  // still meeting over UDP, the first ones are served without reaching the peer.
  const int set_points = std::stoi(placed[0].at("current_id"));
  EXPECT_GE(set_points, 1);

  // The polled state, published without being asked, shows the set-point.
  const auto stream = run_peer({"pvc_stream", "Joint_1", "3"});
  ASSERT_EQ(stream.size(), 3u);
  for (const Fields& state : stream) {
    EXPECT_EQ(state.at("source"), "Joint_1");
    EXPECT_EQ(state.at("status"), "OK");
    EXPECT_EQ(state.at("position"), "1.5");
  }

  const auto encoder = run_peer({"encoder", "Encoder_1"});
  ASSERT_EQ(encoder.size(), 1u);
  EXPECT_EQ(encoder[0].at("angle"), "45");
  EXPECT_EQ(std::stof(encoder[0].at("radian")), 0.785398f);

  // The answer the peer printed is the reply to one of the set-points sent, each the same.
  const auto sent = requests_sent("Joint_1", "/position_control");
  EXPECT_GE(static_cast<int>(sent.size()), set_points);
  for (const auto& [when, document] : sent) EXPECT_NE(document.find("\"position\":1.5"), std::string::npos) << document;
}

// The same set-point from the Cyclone peer (XCDR2) and from bridgectl (Fast DDS,
// XCDR1): the bridge sends the device the same document and answers both alike.
TEST_F(CyclonePeer, Xcdr2RequestMakesTheSameDeviceExchangeAsXcdr1) {
  const auto from_cyclone = run_peer({"set_point", "Joint_2", "-0.375"});
  ASSERT_EQ(from_cyclone.size(), 1u);
  const std::uint64_t between = wall_clock_ns();

  ProcessOptions options;
  options.args = {"call", "position_control", "Joint_2", "position=-0.375", "reply_enable=true", "--prefix", prefix_,
                  "--timeout", "20000"};
  for (const auto& [name, value] : fastdds_env()) options.env[name] = value;
  options.merge_stderr = true;
  ChildProcess ctl(built_program("tools/bridgectl/bridgectl"), options);
  ASSERT_EQ(ctl.wait_exit(40s), 0);
  const Json::Value from_fastdds = last_printed_sample(ctl.lines());
  ASSERT_TRUE(from_fastdds.isObject());
  // current_id is the device's count of set-points, so it differs.
  for (const char* member : {"source", "status"}) {
    EXPECT_EQ(from_fastdds[member].asString(), from_cyclone[0].at(member)) << member;
  }
  for (const char* member : {"position", "velocity", "current"}) {
    EXPECT_EQ(from_fastdds[member].asFloat(), std::stof(from_cyclone[0].at(member))) << member;
  }

  const auto sent = requests_sent("Joint_2", "/position_control");
  std::set<std::string> xcdr2_documents;
  std::set<std::string> xcdr1_documents;
  for (const auto& [when, document] : sent) (when < between ? xcdr2_documents : xcdr1_documents).insert(document);
  ASSERT_EQ(xcdr2_documents.size(), 1u);
  EXPECT_EQ(xcdr1_documents, xcdr2_documents);
  EXPECT_NE(xcdr2_documents.begin()->find("\"position\":-0.375"), std::string::npos) << *xcdr2_documents.begin();
}

}  // namespace
