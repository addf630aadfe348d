#pragma once
// A test of the bridge process on devsim devices, with a scratch folder and a topic
// prefix of its own, and a participant for its bus clients.

#include "bus_client.h"
#include "sim_robot.h"

#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace test_support {

using RobotClient = BusClient<Talvex::RobotCommandPubSubType, Talvex::RobotStatePubSubType>;

// The whole-robot worker on topic "robot", its joints `devices` in their order.
inline Json::Value robot_worker(const std::vector<SimDevice>& devices, int state_freq) {
  Json::Value entry = worker("RobotCycleWorker", "robot");
  for (const SimDevice& device : devices) entry["joints"].append(device.name);
  entry["state_freq"] = state_freq;
  return entry;
}

class RobotTest : public ::testing::Test {
 protected:
  // `stem` names the test's folder and starts its topic prefix.
  explicit RobotTest(std::string stem) : stem_(std::move(stem)) {}

  void SetUp() override {
    folder_ = test_folder(stem_);
    prefix_ = stem_ + std::to_string(getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    context_ = orvek::dds::Context::create();
    ASSERT_TRUE(context_);
  }

  Json::Value config(const std::vector<SimDevice>& devices, const Json::Value& workers) const {
    Json::Value c;
    c["topic_prefix"] = prefix_;
    c["devices"] = device_section(devices);
    c["workers"] = workers;
    return c;
  }

  // A client of `topic` under the test's prefix, matched with the bridge's endpoints.
  template <class Req, class Resp>
  std::unique_ptr<BusClient<Req, Resp>> client(const std::string& topic) {
    auto bus = std::make_unique<BusClient<Req, Resp>>(context_, prefix_ + topic);
    EXPECT_TRUE(bus->wait_matched()) << topic;
    return bus;
  }

  std::string folder_;
  std::string prefix_;
  std::shared_ptr<orvek::dds::Context> context_;

 private:
  std::string stem_;
};

}  // namespace test_support
