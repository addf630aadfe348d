#pragma once
// robot-echo, robot-hz and robot-command: a whole-robot worker's state on
// <topic>/response and its commands on <topic>/request. Their messages carry no
// target or source, so they have their own path beside the request kinds.

#include <memory>
#include <vector>

#include "dds/context.h"
#include "invocation.h"
#include "message_text.h"

namespace bridgectl {

// The members of a state, for --field.
std::vector<FieldInfo> robot_state_fields();

// Runs the robot command of `invocation`; the exit status.
int run_robot(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation);

}  // namespace bridgectl
