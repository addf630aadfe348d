#pragma once
// The bridge status as a table: the bridge's line, then one row per device with its
// level, connectivity and what it did over the last status period. The narrow table
// keeps to kNarrowColumns, for a terminal of that width; the wide one has every column.

#include <string>

#include "dds/Talvex.h"

namespace bridgectl {

constexpr size_t kNarrowColumns = 100;

std::string status_table(const Talvex::BridgeStatus& status, bool wide);

// Whether any device of the status is in ERROR.
bool any_device_in_error(const Talvex::BridgeStatus& status);

}  // namespace bridgectl
