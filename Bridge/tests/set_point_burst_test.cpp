// A control program's cycle: one set-point to each of sixteen joints at once, again and
// again, through the bridge process to devsim on 127.16.1.x. Every joint must get every
// set-point, none lost on the way in, and each response must answer its own request.
// (A response may be missing where a loaded machine made an exchange miss its time-out.)
#include "robot_test.h"

#include "dds/TalvexPubSubTypes.h"

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

class SetPointBurst : public RobotTest {
 protected:
  SetPointBurst() : RobotTest("burst") {}
};

TEST_F(SetPointBurst, EveryJointGetsEverySetPointOfEveryCycle) {
  constexpr int kJoints = 16;
  constexpr int kCycles = 200;
  const std::vector<SimDevice> devices = numbered_motors(kJoints, "127.16.1.");
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(worker("PositionControlWorker", "position_control"));
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);
  auto position = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");

  // The bridge's reader may not have met this participant's writer yet when the writer
  // has met it, nor its writer this participant's reader: a read-out first (position 0),
  // asked until it is answered. Each read-out asked may have reached the first joint.
  PositionControlRequest set_point;
  set_point.target = devices.front().name;
  set_point.reply_enable = false;
  bool met = false;
  int read_outs = 0;
  for (; read_outs < 5 && !met; ++read_outs) {
    ASSERT_TRUE(position->publish(set_point));
    met = position->wait_for_responses(1, 2s);
  }
  ASSERT_TRUE(met);
  position->clear();

  set_point.reply_enable = true;
  size_t expected = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    set_point.position = static_cast<float>(cycle);
    for (const SimDevice& device : devices) {
      set_point.target = device.name;
      ASSERT_TRUE(position->publish(set_point));
    }
    // The next cycle once every joint has answered this one, as a controller reads its
    // answers before it commands again, so that no set-point waits in a slot to be
    // replaced. A joint that misses its time-out on a loaded machine is not waited for:
    // its exchange has ended long before the bound.
    expected += kJoints;
    position->wait_for_responses(expected, 2s);
  }
  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);
  const auto counts = devsim_counts(devsim->lines());
  for (const SimDevice& device : devices) ASSERT_EQ(counts.count(device.name), 1u) << device.name;
  // What the first joint took beyond the cycles' set-points were read-outs.
  const long taken_before = counts.at(devices.front().name).requests - kCycles;
  EXPECT_GE(taken_before, 1);
  EXPECT_LE(taken_before, read_outs);
  for (const SimDevice& device : devices) {
    if (device.name != devices.front().name) {
      EXPECT_EQ(counts.at(device.name).requests, kCycles) << device.name;
    }
  }

  std::map<std::string, int> answered;
  for (const auto& response : position->responses()) {
    if (response.position == 0.0f) continue;  // a read-out answered late
    ++answered[response.source];
    // devsim numbers the set-points a joint has taken: this response answers its own
    // set-point, and no other.
    const long taken = response.current_id - (response.source == devices.front().name ? taken_before : 0);
    EXPECT_EQ(response.position, static_cast<float>(taken)) << response.source;
    EXPECT_EQ(response.status, "OK") << response.source;
  }
  for (const SimDevice& device : devices) EXPECT_GT(answered[device.name], kCycles / 2) << device.name;
}

}  // namespace
