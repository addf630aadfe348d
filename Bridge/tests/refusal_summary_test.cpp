// The summary of refused requests of one worker, on a clock that the test moves.
#include "engine/refusal_summary.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = RefusalSummary::Clock;

Clock::time_point at(double seconds) {
  return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One step of a script: a refusal at a time in seconds, whether it is to be printed in
// full, and the lines the summary prints meanwhile; or the summary's end.
struct Step {
  double at;
  RefusalReason reason;
  const char* target;
  const char* member = nullptr;
  bool in_full = false;
  const char* printed = "";
};

struct Script {
  const char* name;
  size_t named_rows;
  std::vector<Step> steps;
  const char* at_the_stop;
};

constexpr auto kUnknown = RefusalReason::UnknownTarget;
constexpr auto kNotFinite = RefusalReason::NotFinite;
constexpr auto kWrongKind = RefusalReason::WrongKind;

const Script kScripts[] = {
    {"each reason and target in full once, then counted once a period",
     8,
     {{0, kUnknown, "J9", nullptr, true},
      {1, kUnknown, "J9"},
      {1, kWrongKind, "IMU_1", nullptr, true},
      {2, kNotFinite, "Joint_1", "position", true},
      {2, kNotFinite, "Joint_1", "velocity_ff", true},
      {3, kNotFinite, "Joint_1", "position"},
      {3, kWrongKind, "IMU_1"},
      {5, kUnknown, "J9", nullptr, false,
       "Refused 1 more requests for [J9] in 5.0 s: no device by that name\n"
       "Refused 1 more requests for [IMU_1] in 5.0 s: a kind of request the device does not answer\n"
       "Refused 1 more requests for [Joint_1] in 5.0 s: position is not a finite number\n"}},
     "Refused 1 more requests for [J9] in 1.0 s: no device by that name\n"},
    {"a full table counts the other names in one row per reason, the first of a period in full",
     2,
     {{0, kUnknown, "a", nullptr, true},
      {0, kUnknown, "b", nullptr, true},
      {0, kUnknown, "c", nullptr, true},
      {0, kUnknown, "d"},
      {0, kUnknown, "e"},
      {0, kNotFinite, "f", "current", true},
      {0, kNotFinite, "g", "position"},
      {0, kUnknown, "a"},
      {6, kUnknown, "h", nullptr, true,
       "Refused 1 more requests for [a] in 6.0 s: no device by that name\n"
       "Refused 2 more requests for other names in 6.0 s: no device by that name\n"
       "Refused 1 more requests for other names in 6.0 s: a value that is not a finite number\n"},
      {6, kUnknown, "i"}},
     "Refused 1 more requests for other names in 1.0 s: no device by that name\n"},
    {"a row quiet for a whole period is freed, and its target printed in full again",
     1,
     {{0, kUnknown, "a", nullptr, true},
      {5, kUnknown, "b", nullptr, true},
      {10, kUnknown, "b", nullptr, true},
      {10, kUnknown, "b"},
      {15, kUnknown, "a", nullptr, true,
       "Refused 1 more requests for [b] in 5.0 s: no device by that name\n"}},
     ""},
    {"the escaped target names the row",
     4,
     {{0, kUnknown, "x]\nforged\n[", nullptr, true}, {1, kUnknown, "x]\nforged\n["}},
     "Refused 1 more requests for [x]\\nforged\\n[] in 2.0 s: no device by that name\n"},
};

TEST(RefusalSummary, Scripts) {
  for (const Script& script : kScripts) {
    SCOPED_TRACE(script.name);
    Clock::time_point now = at(0);
    auto summary =
        std::make_unique<RefusalSummary>([&now] { return now; }, RefusalSummary::kInterval, script.named_rows);
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      now = at(step.at);
      testing::internal::CaptureStdout();
      const bool in_full = summary->refused(step.reason, step.target, step.member);
      fflush(stdout);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), step.printed) << "step " << i;
      EXPECT_EQ(in_full, step.in_full) << "step " << i;
    }
    now += std::chrono::seconds(1);
    testing::internal::CaptureStdout();
    summary.reset();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), script.at_the_stop);
  }
}

// A controller that sends requests for ten thousand names it makes up, a thousand a
// second for a minute: the table never grows past its named rows, the lines stay
// bounded per period, and every refusal is accounted for, in full or in a count.
TEST(RefusalSummary, TenThousandNamesStayBounded) {
  constexpr int kNames = 10000;
  constexpr int kRefusals = 60000;
  Clock::time_point now = at(0);
  long in_full = 0;
  size_t most_rows = 0;
  testing::internal::CaptureStdout();
  {
    RefusalSummary summary([&now] { return now; });
    for (int i = 0; i < kRefusals; ++i) {
      now = at(i / 1000.0);
      if (summary.refused(RefusalReason::UnknownTarget, "bogus_" + std::to_string(i % kNames))) ++in_full;
      most_rows = std::max(most_rows, summary.rows_in_use());
    }
  }
  fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_LE(most_rows, RefusalSummary::kNamedRows);
  long counted = 0;
  long lines = 0;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    ++lines;
    const std::string prefix = "Refused ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    counted += std::stol(line.substr(prefix.size()));
  }
  EXPECT_EQ(in_full + counted, kRefusals);
  // Per period of 5 s: at most every row in full and in a summary line, and the other
  // names' row, in full and in a count; twelve periods and the stop.
  constexpr long kPerPeriod = 2 * static_cast<long>(RefusalSummary::kNamedRows) + 2;
  EXPECT_LE(in_full + lines, 13 * kPerPeriod);
  EXPECT_GT(counted, kRefusals / 2);
}

}  // namespace
