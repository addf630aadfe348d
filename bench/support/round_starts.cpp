/*
 * Turns the polls among the arrivals into round timing. Set points are dropped, the polls are
 * sorted by time, and time is cut into period-long slots counted from an origin taken from those
 * polls. One forward walk then treats the polls of a slot as a round, compares the first of them
 * with the slot's deadline and tallies the polls per device.
 */
#include "round_starts.h"

#include <algorithm>
#include <limits>

namespace bench {

namespace {

struct Poll {
  std::int64_t ns;
  std::uint32_t device;
};

// The origin that puts the earliest round on time, starting from a guess no later
// than the first round's start. Twice: the slots move with the origin.
std::int64_t schedule_origin(const std::vector<Poll>& polls, std::int64_t period) {
  std::int64_t origin = polls.front().ns;
  for (int pass = 0; pass < 2; ++pass) {
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::int64_t slot = -1;
    for (const Poll& poll : polls) {
      const std::int64_t this_slot = (poll.ns - origin) / period;
      if (this_slot == slot) continue;
      slot = this_slot;
      best = std::min(best, poll.ns - slot * period);
    }
    origin = best;
  }
  return origin;
}

}  // namespace

RoundStarts round_starts(const std::vector<LoopbackMotors::Arrival>& arrivals, size_t devices,
                         std::int64_t period_ns, std::int64_t from_ns, std::int64_t to_ns) {
  RoundStarts result;
  std::vector<Poll> polls;
  for (const LoopbackMotors::Arrival& arrival : arrivals) {
    if (!arrival.set_point) polls.push_back({arrival.wall_ns, arrival.device});
  }
  if (polls.empty() || period_ns <= 0) return result;
  // The walk below needs time order: it expects the polls of one slot side by side, the earliest
  // first.
  std::sort(polls.begin(), polls.end(), [](const Poll& a, const Poll& b) { return a.ns < b.ns; });
  const std::int64_t origin = schedule_origin(polls, period_ns);

  // The slots due in the range: deadlines origin + k * period in [from_ns, to_ns).
  const std::int64_t first_slot = from_ns <= origin ? 0 : (from_ns - origin + period_ns - 1) / period_ns;
  // Both bounds round up to the next deadline. With origin 1000, period 1000 and the range 2500 to
  // 5000, the first slot is 2 (due at 3000) and the end slot 4 (due at 5000, excluded), so slots 2
  // and 3 count.
  const std::int64_t end_slot = to_ns <= origin ? 0 : (to_ns - origin + period_ns - 1) / period_ns;
  std::vector<int> asked(devices, 0);
  size_t index = 0;
  while (index < polls.size()) {
    const std::int64_t slot = (polls[index].ns - origin) / period_ns;
    std::fill(asked.begin(), asked.end(), 0);
    const std::int64_t start = polls[index].ns;
    for (; index < polls.size() && (polls[index].ns - origin) / period_ns == slot; ++index) {
      if (polls[index].device < devices) ++asked[polls[index].device];
    }
    // Tested after the inner loop has moved index past this slot; skipping before that would
    // repeat the same slot forever.
    if (slot < first_slot || slot >= end_slot) continue;
    ++result.rounds;
    result.lateness.add(static_cast<double>(start - (origin + slot * period_ns)) / 1000.0);
    if (std::any_of(asked.begin(), asked.end(), [](int count) { return count != 1; })) ++result.uneven;
  }
  // The walk never visits a slot without polls, so such slots appear only as this difference.
  result.missed = std::max<std::int64_t>(0, end_slot - first_slot) - result.rounds;
  return result;
}

}  // namespace bench
