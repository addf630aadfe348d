// The counters behind the bridge status and the watchdog: latency quantiles read from
// the log-spaced buckets, a device's counts and failure times as the exchange paths
// report them (from many threads at once), and which loops the progress monitor calls
// stuck.
#include "devices/device_health.h"
#include "devices/latency_histogram.h"
#include "engine/progress_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Feeds known events to the latency histogram, one device's counters and the progress monitor,
// then compares what they read back. Latencies go through a bucket number and back through the
// middle of that bucket, so they are compared within a sixteenth. The device tests report
// exchanges in the order a real path would, start, reply, verdict, and then take one reading. The
// monitor test depends on the order of its calls, since each look is judged against the one
// before.
TEST(LatencyHistogram, EveryLatencyReadsBackWithinSixPercent) {
  for (double nanoseconds = 1; nanoseconds < 2.7e11; nanoseconds *= 1.037) {
    const auto value = static_cast<std::int64_t>(nanoseconds);
    const int bucket = LatencyHistogram::bucket(value);
    ASSERT_GE(bucket, 0);
    ASSERT_LT(bucket, LatencyHistogram::kBuckets);
    const double middle = LatencyHistogram::bucket_middle(bucket);
    // The extra half allows for whole nanoseconds at the low end: for a value of 1, a sixteenth
    // alone would leave only 0.06 of room.
    EXPECT_LE(std::abs(middle - static_cast<double>(value)), static_cast<double>(value) / 16 + 0.5) << value;
  }
  EXPECT_EQ(LatencyHistogram::bucket(-5), 0);
  // Out of range latencies are clamped, not rejected: negative ones count in the first bucket and
  // huge ones in the last.
  EXPECT_EQ(LatencyHistogram::bucket(std::int64_t{1} << 62), LatencyHistogram::kBuckets - 1);
}

TEST(LatencyHistogram, MedianAndP99ComeFromTheRightRanks) {
  struct Case {
    std::vector<std::pair<std::chrono::nanoseconds, int>> counted;  // latency, how many
    std::chrono::nanoseconds median;
    std::chrono::nanoseconds p99;
  };
  // The pairs around 100 samples fix the rank: with 99 fast and 1 slow the 99th is still 1ms, with
  // 98 and 2 it is already 100ms. With 50 and 51 the median is the 51st of 101, the first slow
  // one.
  const Case cases[] = {
      {{}, 0ns, 0ns},
      {{{250us, 1}}, 250us, 250us},
      {{{1ms, 99}, {100ms, 1}}, 1ms, 1ms},
      {{{1ms, 98}, {100ms, 2}}, 1ms, 100ms},
      {{{40us, 50}, {9ms, 51}}, 9ms, 9ms},
      {{{3s, 10}}, 3s, 3s},
  };
  for (const Case& c : cases) {
    LatencyHistogram histogram;
    for (const auto& [latency, count] : c.counted) {
      for (int i = 0; i < count; ++i) histogram.add(latency);
    }
    const LatencyHistogram::Counts counts = histogram.counts();
    for (const auto& [fraction, expected] : {std::pair{0.5, c.median}, std::pair{0.99, c.p99}}) {
      const auto read = LatencyHistogram::quantile(counts, fraction);
      // The tolerance scales with the expected value, so the empty histogram, which expects 0,
      // must read exactly 0.
      EXPECT_NEAR(static_cast<double>(read.count()), static_cast<double>(expected.count()),
                  static_cast<double>(expected.count()) / 16)
          << "quantile " << fraction << " of case with " << c.counted.size() << " latencies";
    }
  }
}

TEST(DeviceHealth, CountsWhatThePathsReport) {
  DeviceHealth health;
  EXPECT_FALSE(health.reading().last_answer);
  const DeviceHealth::Clock::time_point sent = DeviceHealth::Clock::now();
  for (int i = 0; i < 3; ++i) {
    health.exchange_started();
    health.replied(sent, sent + 200us);
    health.answered();
  }
  health.exchange_started();
  health.timed_out();
  health.exchange_started();
  // A bad reply still has a latency, so it lands in the histogram, but it must not move the time
  // of the last good answer, which stays at 200us after sending.
  health.replied(sent, sent + 300us);
  health.bad_reply();
  health.request_received();
  health.request_received();
  health.request_replaced();
  health.poll_asked();
  health.poll_asked();
  health.poll_published();
  health.line_read(4096, 3, true);

  const DeviceHealth::Reading r = health.reading();
  EXPECT_EQ(r.exchanges, 5u);
  EXPECT_EQ(r.answers, 3u);
  EXPECT_EQ(r.timeouts, 1u);
  EXPECT_EQ(r.bad_replies, 1u);
  EXPECT_EQ(r.replaced, 1u);
  EXPECT_EQ(r.requests, 2u);
  EXPECT_EQ(r.polls_asked, 2u);
  EXPECT_EQ(r.polls_published, 1u);
  EXPECT_EQ(r.line_bytes, 4096u);
  EXPECT_EQ(r.bad_frames, 3u);
  EXPECT_TRUE(r.line_hung_up);
  EXPECT_EQ(r.latency[LatencyHistogram::bucket(200000)], 3u);
  EXPECT_EQ(r.latency[LatencyHistogram::bucket(300000)], 1u);
  // The last good answer came with the reply it answered with.
  EXPECT_EQ(r.last_answer, sent + 200us);
  EXPECT_FALSE(r.newest_frame);
}

TEST(DeviceHealth, FailingSinceTheFirstFailureUntilAGoodAnswer) {
  DeviceHealth health;
  health.replied(DeviceHealth::Clock::now(), DeviceHealth::Clock::now());
  health.answered();
  EXPECT_FALSE(health.reading().failing_since);

  health.timed_out();
  const auto first = health.reading().failing_since;
  ASSERT_TRUE(first);
  // Lets the clock move on, so that a later failure overwriting the first failure's time would
  // show in the comparison below.
  std::this_thread::sleep_for(2ms);
  health.bad_reply();
  health.timed_out();
  EXPECT_EQ(health.reading().failing_since, first);
  EXPECT_LE(*health.reading().last_answer, *first);

  health.answered();
  EXPECT_FALSE(health.reading().failing_since);
  const auto began = DeviceHealth::Clock::now();
  health.frame_read(began, began + 1ms);
  EXPECT_EQ(health.reading().newest_frame, began + 1ms);
}

// Request threads, the poller and the status meet on one device's counters.
TEST(DeviceHealth, NoCountIsLostBetweenThreads) {
  DeviceHealth health;
  constexpr int kThreads = 4;
  constexpr int kExchanges = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&health, t] {
      for (int i = 0; i < kExchanges; ++i) {
        health.exchange_started();
        const auto sent = DeviceHealth::Clock::now();
        // Each exchange adds one latency, even those then reported as timed out, which is why the
        // bucket sum below must equal all 80000 exchanges.
        health.replied(sent, sent + std::chrono::microseconds(t * 100 + 50));
        (i % 2 == 0) ? health.answered() : health.timed_out();
        health.poll_asked();
      }
    });
  }
  // These readings run while the threads are still counting and their results are dropped; exact
  // totals are compared only after the joins.
  for (int look = 0; look < 50; ++look) health.reading();
  for (std::thread& thread : threads) thread.join();
  const DeviceHealth::Reading r = health.reading();
  EXPECT_EQ(r.exchanges, static_cast<std::uint64_t>(kThreads * kExchanges));
  EXPECT_EQ(r.answers + r.timeouts, r.exchanges);
  EXPECT_EQ(r.polls_asked, r.exchanges);
  std::uint64_t latencies = 0;
  for (const std::uint64_t count : r.latency) latencies += count;
  EXPECT_EQ(latencies, r.exchanges);
}

TEST(ProgressMonitor, StuckIsBusyWithoutAMarkBetweenTwoLooks) {
  ProgressMonitor monitor;
  auto waiting = std::make_shared<Heartbeat>();
  auto working = std::make_shared<Heartbeat>();
  auto hung = std::make_shared<Heartbeat>();
  auto turning = std::make_shared<Heartbeat>();
  monitor.watch("waiting", waiting);
  monitor.watch("working", working);
  monitor.watch("hung", hung);
  monitor.watch("turning", turning);

  waiting->busy();
  waiting->idle();
  working->busy();
  hung->busy();
  turning->busy();
  // The first look has nothing earlier to compare with, so even busy loops are not yet called
  // stuck.
  EXPECT_TRUE(monitor.stuck().empty());

  // Between the looks: one finished and took up new work, one turned, one did nothing.
  working->idle();
  working->busy();
  turning->busy();
  EXPECT_EQ(monitor.stuck(), std::vector<std::string>{"hung"});
  // No loop made a mark since the previous look, so the three busy ones are reported, in the order
  // they were watched. The idle one never is.
  EXPECT_EQ(monitor.stuck(), (std::vector<std::string>{"working", "hung", "turning"}));

  hung->idle();
  working->busy();
  turning->busy();
  EXPECT_TRUE(monitor.stuck().empty());
}

}  // namespace
