#pragma once
// status and list: the bridge's own state, read from its status topic, and its topics
// as discovery shows them. Each returns the exit status.

#include <memory>

#include "dds/context.h"
#include "invocation.h"

namespace bridgectl {

// Prints the bridge's current status as a table, or with --json as one line of JSON
// (with --watch, every status as it comes, until SIGINT or SIGTERM). kExitDeviceError
// when a device of the last status printed is in ERROR; kExitNoResponse when no status
// came within the time-out (said apart: a bridge on the bus that publishes no status).
// Makes its own participant, which hears of the bridges that discovery finds.
int run_status(const Invocation& invocation);

// Prints every topic of the participants that publish the status topic, with its type,
// direction and encodings, once discovery has been quiet for a while. Makes its own
// participant, which must hear of discoveries from its start.
int run_list(const Invocation& invocation);

}  // namespace bridgectl
