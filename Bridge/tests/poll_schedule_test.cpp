// The schedule of polling rounds, on explicit time points: rounds on fixed deadlines
// whatever they take, no burst after a stall, no pause without a period.

#include "engine/poll_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = PollSchedule::Clock;

const Clock::time_point kStart(10s);

// Runs rounds for `window` as a polling loop would: each round starts when it is due
// (or as soon as the loop gets there), takes `round_time`, and the loop reaches its next
// check `wake_delay` after the deadline it slept for. A stall of `stall` holds the loop
// at `stall_at`. The start time of every round.
std::vector<Clock::time_point> run(std::chrono::microseconds period, Clock::duration round_time,
                                   Clock::duration wake_delay, Clock::duration window,
                                   Clock::duration stall_at = Clock::duration::max(),
                                   Clock::duration stall = Clock::duration::zero()) {
  PollSchedule schedule(period, kStart);
  std::vector<Clock::time_point> starts;
  Clock::time_point now = kStart;
  bool stalled = false;
  for (;;) {
    if (now < schedule.due()) now = schedule.due() + wake_delay;
    if (!stalled && now - kStart >= stall_at) {
      now += stall;
      stalled = true;
    }
    if (now >= kStart + window) break;
    starts.push_back(now);
    now += round_time;
    schedule.advance(starts.back(), now);
  }
  return starts;
}

TEST(PollSchedule, RoundsKeepTheRateWhateverTheyTake) {
  struct Case {
    Clock::duration round_time;
    Clock::duration wake_delay;
  };
  // A sleep that returns late and rounds that take most of the period: the count over
  // one second stays that of the rate, where pausing after each round would lose a
  // fifth of it and more.
  const Case cases[] = {{0us, 0us}, {300us, 0us}, {100us, 80us}, {900us, 90us}};
  for (const Case& c : cases) {
    const auto starts = run(1000us, c.round_time, c.wake_delay, 1s);
    EXPECT_EQ(starts.size(), 1000u) << c.round_time.count() << " " << c.wake_delay.count();
    // Every round starts within the wake-up's delay of its own deadline: no drift.
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_LE(starts[i] - (kStart + i * 1000us), c.wake_delay) << i;
    }
  }
}

TEST(PollSchedule, NoBurstAfterAStall) {
  struct Case {
    Clock::duration stall;
    size_t rounds_in_one_second;
  };
  // The loop stalls at 100 ms, just before a round, which then stands for the period
  // it starts in; the deadlines it missed are dropped.
  const Case cases[] = {{500us, 1000}, {1500us, 999}, {250ms, 750}, {2s, 100}};
  for (const Case& c : cases) {
    const auto starts = run(1000us, 50us, 0us, 1s, 100ms, c.stall);
    EXPECT_EQ(starts.size(), c.rounds_in_one_second) << c.stall.count();
    // Never more than two rounds within one period (the late one and the next on its
    // deadline), where making up for the stall would start a round for every deadline
    // missed.
    for (size_t i = 2; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 2], 1000us) << c.stall.count() << " " << i;
  }
}

TEST(PollSchedule, ALateRoundStandsForThePeriodItStartedIn) {
  struct Step {
    Clock::duration started;  // the round's start and end, from the first deadline
    Clock::duration ended;
    Clock::duration next_due;
  };
  const Step steps[] = {
      {0ms, 1ms, 10ms},
      {10ms, 10ms + 300us, 20ms},
      {47ms, 47ms + 200us, 50ms},   // asleep from 20 ms: the rounds due at 20, 30 and 40 ms are one
      {50ms, 63ms, 60ms},           // a round that takes longer than a period: the next at once
      {63ms, 63ms + 100us, 70ms},
      {70ms, 75ms, 80ms},
      {80ms, 125ms, 120ms},         // overrun by more than a period: only the latest deadline stays
  };
  PollSchedule schedule(10000us, kStart);
  for (const Step& step : steps) {
    schedule.advance(kStart + step.started, kStart + step.ended);
    EXPECT_EQ(schedule.due(), kStart + step.next_due) << (step.started / 1us);
  }
}

TEST(PollSchedule, WithoutAPeriodEveryRoundIsDueAtOnce) {
  for (const std::chrono::microseconds period : {0us, -200000us}) {
    PollSchedule schedule(period, kStart);
    EXPECT_EQ(schedule.due(), kStart);
    schedule.advance(kStart + 1us, kStart + 3us);
    EXPECT_EQ(schedule.due(), kStart + 3us);
  }
}

}  // namespace
