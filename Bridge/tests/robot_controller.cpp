// A control program for the process tests of the whole-robot worker: it commands every
// joint named on its command line a position with a velocity feed-forward, about 100
// times a second, on TOPIC/request, and prints "controller: answered" once a state
// answers one of its commands. The test kills it to stop its commands; it ends by
// itself after ten minutes.
//
// usage: robot_controller TOPIC POSITION JOINT...
#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 4) {
    fprintf(stderr, "usage: robot_controller TOPIC POSITION JOINT...\n");
    return 2;
  }
  const std::string topic = argv[1];
  const float position = std::strtof(argv[2], nullptr);
  auto context = orvek::dds::Context::create();
  if (!context) return 1;
  auto publisher = std::make_shared<orvek::dds::PublisherInstance<Talvex::RobotCommandPubSubType>>();
  if (!publisher->initialize(context, topic + "/request", false, 0)) return 1;
  std::atomic<bool> answered{false};
  auto subscriber = orvek::dds::create_dds_subscriber<Talvex::RobotStatePubSubType>(
      context, topic + "/response",
      [&answered](const Talvex::RobotState& state) {
        if (state.commanded && !answered.exchange(true)) printf("controller: answered\n");
      },
      false, 0, 4);
  if (!subscriber) return 1;

  Talvex::RobotCommand command;
  for (int i = 3; i < argc; ++i) {
    Talvex::RobotJointCommand joint;
    joint.target = argv[i];
    joint.mode = "position";
    joint.position = position;
    joint.velocity_ff = 0.5f;
    joint.current_ff = 0.25f;
    command.joints.push_back(joint);
  }
  constexpr std::uint64_t kCycles = 60000;
  for (std::uint64_t cycle = 1; cycle <= kCycles; ++cycle) {
    command.cycle = cycle;
    publisher->publish_message(command);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  subscriber.reset();
  return 0;
}
