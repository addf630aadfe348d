#include "engine/poll_schedule.h"

PollSchedule::PollSchedule(std::chrono::microseconds period, Clock::time_point first)
    : period_(period), first_(first), due_(first) {}

void PollSchedule::advance(Clock::time_point started, Clock::time_point now) {
  if (period_ < std::chrono::microseconds(1)) {
    due_ = now;
    return;
  }
  // The deadline after the period the round started in.
  due_ = first_ + ((started - first_) / period_ + 1) * period_;
  // Deadlines that passed a whole period ago are dropped; the latest one that has
  // passed is kept, so that its round runs at once.
  if (now - due_ >= period_) due_ += (now - due_) / period_ * period_;
}
