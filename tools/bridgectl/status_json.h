#pragma once
// The bridge status as one JSON document: every member, nested structs as objects and
// the devices as an array, in declaration order.

#include <string>

#include "dds/Talvex.h"

namespace bridgectl {

// One line, without a line feed.
std::string status_json(const Talvex::BridgeStatus& status);

}  // namespace bridgectl
