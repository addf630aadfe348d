#pragma once
// Deleting DDS endpoints can hang inside the middleware when discovery is busy at
// that moment. Once the outcome of a command is known, the process must not hang
// on its way out, so the teardown gets a deadline.

#include <chrono>

namespace bridgectl {

// From now on, the process ends with `status` after `grace` at the latest.
void arm_exit_deadline(int status, std::chrono::milliseconds grace);

}  // namespace bridgectl
