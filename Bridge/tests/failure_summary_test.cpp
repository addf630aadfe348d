// The failure summary of one device, on a clock that the test moves.
#include "devices/failure_summary.h"
#include "failure_counts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = FailureSummary::Clock;
using test_support::count_failures;

// One step of a script: a failure or an answer at a time in seconds, with whether it
// is to be printed in full and the lines the summary prints meanwhile.
struct Step {
  // FailAgain is a second report on the exchange that the Fail before it reported; Destroy ends
  // the summary's life, so it can only come last in a script.
  enum Action { Fail, FailAgain, Answer, Destroy } action;
  // Counted from the start of the script, not from the step before; several steps may share one
  // time.
  double at;
  // Read for Fail and FailAgain only. Answer and Destroy steps name a kind just to reach the
  // fields after it.
  FailureKind kind = FailureKind::NoResponse;
  // What failed() must return. It stays false for Answer and Destroy, which return nothing to
  // compare.
  bool in_full = false;
  // The whole output of the step, compared exactly; left empty, the step must print nothing.
  const char* printed = "";
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

constexpr auto kNoResponse = FailureKind::NoResponse;
constexpr auto kCheck = FailureKind::CheckFailed;
constexpr auto kParse = FailureKind::ParseFailed;

// In the first script the failure at 0 is printed in full and those at 1, 2 and 3 are held back.
// The one at 6 brings the line for all four held back, 5.0 s from the first of them (1) to the
// last (6). The answer at 8 first prints the one held since 7, then closes the outage: six
// failures, 8.0 s after the first. The fourth script shows the minute: the same kind is not
// printed in full at 59, but is again at 61.
const Script kScripts[] = {
    {"a silent device",
     {{Step::Fail, 0, kNoResponse, true},
      {Step::Fail, 1, kNoResponse},
      {Step::Fail, 2, kNoResponse},
      {Step::Fail, 3, kNoResponse},
      {Step::Fail, 6, kNoResponse, false, "Device M failed 4 more times in 5.0 s: 4 x No response message from UDP\n"},
      {Step::Fail, 7, kNoResponse},
      {Step::Answer, 8, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x No response message from UDP\n"
       "Device M answers again after 6 failed exchanges in 8.0 s\n"},
      {Step::Answer, 9},
      {Step::Destroy, 10}}},
    {"an empty reply is one failed exchange, printed in full twice the first time and counted once",
     {{Step::Fail, 0, kNoResponse, true},
      {Step::FailAgain, 0, kParse, true},
      {Step::Fail, 1, kNoResponse},
      {Step::FailAgain, 1, kParse},
      {Step::Answer, 2, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x No response message from UDP\n"
       "Device M answers again after 2 failed exchanges in 2.0 s\n"}}},
    {"each kind is printed in full once",
     {{Step::Fail, 0, kCheck, true},
      {Step::Fail, 0, kParse, true},
      {Step::Fail, 0, kCheck},
      {Step::Fail, 0, kNoResponse, true},
      {Step::Destroy, 1, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x Failed to check response data\n"
       "Device M is still failing at the stop: 4 failed exchanges in 1.0 s\n"}}},
    {"a device that fails now and then prints a line at most once an interval, in full once a minute",
     {{Step::Fail, 0, kNoResponse, true},
      {Step::Answer, 0, kNoResponse, false, "Device M answers again after 1 failed exchanges in 0.0 s\n"},
      {Step::Fail, 1, kNoResponse},
      {Step::Answer, 1},
      {Step::Fail, 2, kNoResponse},
      {Step::Answer, 2},
      {Step::Answer, 4.5},
      // Two failures among answers are not an outage of 4.5 s.
      {Step::Answer, 5.5, kNoResponse, false,
       "Device M failed 2 more times in 1.0 s: 2 x No response message from UDP\n"
       "Device M failed 2 exchanges in 4.5 s and answered 3 meanwhile\n"},
      {Step::Fail, 6, kNoResponse},
      {Step::Answer, 11, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x No response message from UDP\n"
       "Device M answers again after 1 failed exchanges in 5.0 s\n"},
      {Step::Fail, 59, kNoResponse},
      {Step::Answer, 59, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x No response message from UDP\n"
       "Device M answers again after 1 failed exchanges in 0.0 s\n"},
      {Step::Fail, 61, kNoResponse, true},
      {Step::Destroy, 62, kNoResponse, false, "Device M is still failing at the stop: 1 failed exchanges in 1.0 s\n"}}},
    {"what is held back when the bridge stops",
     {{Step::Fail, 0, kNoResponse, true},
      {Step::Answer, 0, kNoResponse, false, "Device M answers again after 1 failed exchanges in 0.0 s\n"},
      {Step::Fail, 1, kParse, true},
      {Step::Fail, 2, kParse},
      {Step::Answer, 3},
      {Step::Destroy, 4, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x Parse response failed\n"
       "Device M failed 2 exchanges in 3.0 s and answered 1 meanwhile\n"}}},
    {"a device still failing at the stop is reported as failing",
     {{Step::Fail, 0, kNoResponse, true},
      {Step::Answer, 0, kNoResponse, false, "Device M answers again after 1 failed exchanges in 0.0 s\n"},
      {Step::Fail, 1, kNoResponse},
      {Step::Answer, 2},
      {Step::Fail, 3, kNoResponse},
      {Step::Destroy, 4, kNoResponse, false,
       "Device M failed 2 more times in 2.0 s: 2 x No response message from UDP\n"
       "Device M is still failing at the stop: 2 failed exchanges in 3.0 s, 1 answered meanwhile\n"}}},
    {"a device silent until the stop",
     {{Step::Fail, 0, kNoResponse, true},
      {Step::Fail, 1, kNoResponse},
      {Step::Destroy, 2, kNoResponse, false,
       "Device M failed 1 more times in 0.0 s: 1 x No response message from UDP\n"
       "Device M is still failing at the stop: 2 failed exchanges in 2.0 s\n"}}},
};

TEST(FailureSummary, Scripts) {
  for (const Script& script : kScripts) {
    SCOPED_TRACE(script.name);
    // The scripted lines all name this device.
    const std::string device = "M";
    const Clock::time_point start{};
    // Declared before the summary, whose clock reads it by reference: it must still exist when the
    // summary is destroyed.
    Clock::time_point now = start;
    // Held by pointer so that a Destroy step can end it at a scripted time, with its last lines
    // captured.
    auto summary = std::make_unique<FailureSummary>(device, [&now] { return now; });
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      // Set before the action, as the destructor's lines depend on the time too: destroyed at 1
      // after failures at 0, it reports 1.0 s.
      now = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
      // One capture per step ties each line to the step that caused it, so a line printed too
      // early or too late fails.
      testing::internal::CaptureStdout();
      bool in_full = false;
      switch (step.action) {
        case Step::Fail:
        case Step::FailAgain:
          in_full = summary->failed(step.kind, step.action == Step::FailAgain);
          break;
        case Step::Answer:
          summary->answered();
          break;
        case Step::Destroy:
          summary.reset();
          break;
      }
      fflush(stdout);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), step.printed) << "step " << i;
      EXPECT_EQ(in_full, step.in_full) << "step " << i;
    }
  }
}

// Devices are used by several threads at once. Every failed exchange is accounted for:
// printed in full or counted in a summary line, and in an "answers again" line; a second
// report on the same exchange is never counted.
TEST(FailureSummary, EveryFailureIsCountedFromAnyThread) {
  const std::string device = "Joint_7";
  constexpr int kThreads = 4;
  constexpr int kExchanges = 5000;
  // Indexed like the per-thread counts: 0 for NoResponse, 1 for CheckFailed, 2 for ParseFailed.
  long in_full[3] = {};
  testing::internal::CaptureStdout();
  {
    // The real clock and a short interval of 200 us make summary lines come out while the threads
    // are still reporting. The block ends the summary before the output is read, so what its
    // destructor prints is counted as well.
    FailureSummary summary(device, Clock::now, std::chrono::microseconds(200));
    std::vector<std::thread> threads;
    // Three slots per thread, sized up front: thread 2 writes only 6 to 8, so the threads need no
    // lock here.
    std::vector<long> counts(kThreads * 3);
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop goes on changing it; the rest is taken by reference and
      // outlives the join.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kExchanges; ++i) {
          if (summary.failed(FailureKind::NoResponse)) ++counts[t * 3 + 0];
          // The second report on the exchange just failed: it may be printed in full, but must add
          // to no count.
          if (summary.failed(FailureKind::ParseFailed, true)) ++counts[t * 3 + 2];
          // An exchange of its own, at i = 0, 7, ... 4998.
          if (i % 7 == 0 && summary.failed(FailureKind::CheckFailed)) ++counts[t * 3 + 1];
          if (i % 50 == 0) summary.answered();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int k = 0; k < 3; ++k) in_full[k] += counts[t * 3 + k];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Ends the last outage, so that its failures appear in a line read below and not in a "still
    // failing at the stop" line, which neither prefix matches.
    summary.answered();
  }
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(printed);
  long recovered = 0;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    // "... answers again after N failed exchanges ..." or "... failed N exchanges in ...".
    for (const std::string& prefix : {"Device " + device + " answers again after ", "Device " + device + " failed "}) {
      // A "failed N more times" line begins with the second prefix too, but its failures come
      // again in the line that closes their outage; taking both would count them twice.
      if (line.rfind(prefix, 0) == 0 && line.find(" more times ") == std::string::npos) {
        // stol stops at the first character after the number.
        recovered += std::stol(line.substr(prefix.size()));
      }
    }
  }
  const auto counts = count_failures(lines)[device];
  // Rounded up because i = 0 counts: 5006 / 7 gives 715 for each thread, 2860 in all.
  constexpr long kChecks = kThreads * ((kExchanges + 6) / 7);
  EXPECT_EQ(in_full[0] + counts.no_response, kThreads * kExchanges);
  EXPECT_EQ(counts.parse_failed, 0);
  EXPECT_EQ(in_full[1] + counts.check_failed, kChecks);
  // The closing lines cover failures printed in full as well as those held back: 20000 + 2860 =
  // 22860.
  EXPECT_EQ(recovered, kThreads * kExchanges + kChecks);
}

}  // namespace
