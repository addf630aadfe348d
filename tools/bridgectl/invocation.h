#pragma once
// One run of bridgectl as the command line asks for it.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/Types.hpp>

#include "dds/data_representation.h"

namespace bridgectl {

struct Kind;

enum class Command { call, echo, hz, status, list };

// Exit statuses of the process.
enum ExitStatus : int {
  kExitOk = 0,
  kExitBusFailure = 1,  // the participant or an endpoint could not be created
  kExitUsage = 2,
  kExitNoResponse = 3,       // call, echo: no response; status, list: no bridge status
  kExitDeviceError = 4,      // status: a device is in ERROR
  kExitInterrupted = 130,  // call only: SIGINT or SIGTERM before the response came
};

struct Invocation {
  Command command = Command::call;
  const Kind* kind = nullptr;                                // call, echo, hz
  std::string target;                                        // call
  std::vector<std::pair<std::string, std::string>> fields;  // call: name and value text, checked
  std::string topic;  // base topic, without /request or /response; status, list: the status topic
  std::string status_topic;  // call: the status topic, whose devices say which names the bridge has
  std::chrono::milliseconds timeout{0};  // call, status, list: always set; echo: 0 for none
  int count = 0;                                             // echo, hz: 0 for no limit
  std::chrono::milliseconds window{5000};                    // hz
  bool pretty = false;                                       // call
  eprosima::fastdds::dds::DomainId_t domain = 0;
  bool watch = false;                                        // status
  orvek::dds::DataRepresentationId_t request_representation =  // call: what the request writer writes
      eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
};

}  // namespace bridgectl
