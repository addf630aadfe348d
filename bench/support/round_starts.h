#pragma once
// When polling rounds started against their deadlines, told from the polls' arrival
// at the devices (kernel times, the wall clock). The rounds are due one period apart
// from an origin the devices cannot see; it is taken as the one that puts the
// earliest round of the run exactly on time, so lateness is measured from the best
// start the run achieved (the few microseconds every round takes to reach its first
// device are left out). A round is the polls that arrived within one period slot, its
// start the first of them. A round more than a period late falls into the next slot:
// its own slot counts as a missed deadline. Slots whose polls were not exactly one per
// device (a round spilling into the next slot, a device asked late) are counted, as
// they blur the figures.

#include "latencies.h"
#include "loopback_motors.h"

#include <cstdint>
#include <vector>

namespace bench {

struct RoundStarts {
  Latencies lateness;  // [us]
  long rounds = 0;
  long missed = 0;  // deadlines without a round
  long uneven = 0;  // rounds whose polls were not one per device
};

// The rounds due from `from_ns` to before `to_ns`, from the reads among `arrivals`.
RoundStarts round_starts(const std::vector<LoopbackMotors::Arrival>& arrivals, size_t devices,
                         std::int64_t period_ns, std::int64_t from_ns, std::int64_t to_ns);

}  // namespace bench
