#pragma once
// One run of bridgectl as the command line asks for it.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/Types.hpp>

#include "dds/Talvex.h"
#include "dds/data_representation.h"

namespace bridgectl {

struct Kind;

// The robot_ ones are on a whole-robot worker's command and state topics.
enum class Command { call, echo, hz, status, list, pub, robot_echo, robot_hz, robot_command };

// Exit statuses of the process.
enum ExitStatus : int {
  kExitOk = 0,
  kExitBusFailure = 1,  // the participant or an endpoint could not be created
  kExitUsage = 2,
  kExitNoResponse = 3,       // call, echo: no response; status, list: no bridge status; hz: no publisher
  kExitDeviceError = 4,      // status: a device is in ERROR; robot-command: a joint did not answer
  kExitInterrupted = 130,  // call only: SIGINT or SIGTERM before the response came
};

// How long a command waits for its peer by default. A secured peer's handshake took
// 2-4 s on these machines, and a participant that misses the bridge's first answer to its
// announcement finds the bridge at the next periodic one, up to 3 s later.
constexpr std::chrono::milliseconds kDefaultMatchWait{10000};

struct Invocation {
  Command command = Command::call;
  const Kind* kind = nullptr;                                // call, echo, hz
  std::string target;                                        // call, pub
  std::vector<std::pair<std::string, std::string>> fields;  // call, pub: name and value text, checked
  std::string topic;  // base topic, without /request or /response; status, list: the status topic
  std::string status_topic;  // call: the status topic, whose devices say which names the bridge has
  std::chrono::milliseconds timeout{0};  // call, status, list: always set; echo: 0 for none
  int count = 0;                                             // echo, hz, pub: 0 for no limit
  std::chrono::milliseconds window{5000};                    // hz
  bool pretty = false;                                       // call
  eprosima::fastdds::dds::DomainId_t domain = 0;
  bool watch = false;                                        // status
  bool json = false;                                         // status: one JSON document per status
  bool wide = false;                                         // status: the table with every column
  std::vector<std::string> response_fields;                  // echo: the members to print, checked; empty for all
  double rate_hz = 0.0;                                      // pub
  orvek::dds::DataRepresentationId_t request_representation =  // call, pub, robot-command: what the request writer writes
      eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
  std::vector<Talvex::RobotJointCommand> robot_joints;  // robot-command: checked, each joint once
  std::uint64_t cycle = 1;                               // robot-command
};

}  // namespace bridgectl
