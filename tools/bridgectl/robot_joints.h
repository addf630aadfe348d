#pragma once
// One joint of a whole-robot command as the command line gives it:
// "Joint_1:mode=position,position=1.5,velocity_ff=0.1" or "Joint_2:mode=current,current=0.3".

#include <string>

#include "dds/Talvex.h"

namespace bridgectl {

// Fills `joint` from `text`; empty when it is a whole, consistent joint command, else
// the reason. The mode must be given, and only the values that mode uses: a joint
// whose mode was left out must not move to a default.
std::string parse_robot_joint(const std::string& text, Talvex::RobotJointCommand& joint);

// What parse_robot_joint accepts, for the help text.
std::string robot_joint_help();

}  // namespace bridgectl
