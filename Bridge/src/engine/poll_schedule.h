#pragma once
// When the polling rounds start: on fixed deadlines one period apart, counted from the
// first round, so that the time a round takes and the lateness of a wake-up never
// lower the rate. A round that starts late is not made up: a round stands for the
// period it started in, and deadlines missed by a whole period are skipped, so after a
// stall one round runs at once and the next ones are back on their deadlines; two
// rounds never start within one period of each other's deadline slot.

#include <chrono>

class PollSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first round is due at `first`. A period below one microsecond has no pause:
  // every round is due as soon as the one before it has run.
  PollSchedule(std::chrono::microseconds period, Clock::time_point first);

  // When the next round is due; at or before now when it is late.
  Clock::time_point due() const { return due_; }
  // The round that started at `started` has run and it is `now`: moves on to the next
  // round's deadline.
  void advance(Clock::time_point started, Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point first_;
  Clock::time_point due_;
};
