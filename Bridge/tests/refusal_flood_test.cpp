// A broken controller floods the bridge with set-points for 32 names it does not know,
// a thousand a second each, beside four motors that devsim plays on 127.33.1.x. The
// log keeps to a few lines (each name in full once, then counted), the motors go on
// being answered throughout, and the counts come out at the stop.
#include "ask.h"
#include "robot_test.h"

#include "dds/TalvexPubSubTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using namespace test_support;
using namespace Talvex;

namespace {

class RefusalFlood : public RobotTest {
 protected:
  RefusalFlood() : RobotTest("flood") {}
};

// The index of the first line holding `text`, or the number of lines.
size_t line_of(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

TEST_F(RefusalFlood, UnknownNamesAreSummarisedWhileRealMotorsAreAnswered) {
  constexpr int kGhosts = 32;
  constexpr int kFloodMs = 3000;
  const std::vector<SimDevice> devices = numbered_motors(4, "127.33.1.");
  auto devsim = start_devsim(devices);
  Json::Value workers(Json::arrayValue);
  workers.append(worker("PositionControlWorker", "position_control"));
  auto bridge = start_bridge(config(devices, workers), folder_);
  ASSERT_TRUE(bridge);
  auto position = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");
  auto flood = client<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control");

  PositionControlRequest set_point;
  set_point.reply_enable = true;
  set_point.position = 1.0f;
  for (const SimDevice& device : devices) {
    set_point.target = device.name;
    ask(*position, set_point);
  }
  // Lines that mark the flood's start and end in the log: names not used otherwise.
  set_point.target = "before_flood";
  ASSERT_TRUE(publish_until_printed(*position, set_point, *bridge, "[before_flood]"));

  std::atomic<bool> flooding{true};
  std::thread ghosts([&] {
    PositionControlRequest ghost;
    ghost.reply_enable = true;
    ghost.position = 2.0f;
    auto next = std::chrono::steady_clock::now();
    for (int ms = 0; ms < kFloodMs; ++ms) {
      for (int g = 1; g <= kGhosts; ++g) {
        ghost.target = "ghost_" + std::to_string(g);
        flood->publish(ghost);
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    flooding = false;
  });
  // The real motors, asked one after the other while the flood lasts.
  std::map<std::string, size_t> answered;
  for (int round = 0; round < 100000 && flooding; ++round) {
    for (const SimDevice& device : devices) {
      set_point.target = device.name;
      const size_t before = position->count_from(device.name);
      ASSERT_TRUE(position->publish(set_point));
      if (position->wait_for_responses_from(device.name, before + 1, 2s)) ++answered[device.name];
    }
  }
  ghosts.join();
  set_point.target = "after_flood";
  ASSERT_TRUE(publish_until_printed(*position, set_point, *bridge, "[after_flood]"));
  for (const SimDevice& device : devices) {
    EXPECT_GE(answered[device.name], 10u) << device.name;
    set_point.target = device.name;
    ask(*position, set_point);
  }
  EXPECT_EQ(stop_process(*bridge), 0);
  EXPECT_EQ(stop_process(*devsim, SIGTERM), 0);

  const auto lines = bridge->lines();
  const size_t start = line_of(lines, "[before_flood]");
  const size_t end = line_of(lines, "[after_flood]");
  ASSERT_LT(end, lines.size());
  EXPECT_LE(end - start, 300u);
  // Each name in full once, with the text of a single refusal.
  for (int g = 1; g <= kGhosts; ++g) {
    const std::string name = "ghost_" + std::to_string(g);
    EXPECT_EQ(bridge->count_lines("Can not found device by name: [" + name + "]"), 1u) << name;
    const std::string summary = "Refused ";
    const std::string reason = " more requests for [" + name + "] in ";
    long counted = 0;
    for (const std::string& line : lines) {
      if (line.rfind(summary, 0) == 0 && line.find(reason) != std::string::npos &&
          line.find(": no device by that name") != std::string::npos) {
        counted += std::stol(line.substr(summary.size()));
      }
    }
    EXPECT_GT(counted, 0) << name;
  }
}

}  // namespace
