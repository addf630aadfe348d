// The bridge's figures in Prometheus's text format, as a scrape gets them: names with
// their prefix, units and "_total", one "device" label, cumulative latency buckets up
// to "+Inf", and device names from the configuration escaped in their label.

#include "app/bridge_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Goes through metric_families and then the Prometheus serializer, so the tests compare the text a
// scrape would read, not the family objects behind it.
std::string text_of(const MetricsSnapshot& snapshot) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, metric_families(snapshot));
  return out.str();
}

// The lines of `text` that start with `start`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at index 0, which makes this a prefix
    // test.
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

// Matches whole lines only. The newline put before the text lets its first line match, and the one
// after `line` keeps a sample ending in "} 1" from being found inside "} 10". A last line without
// a closing newline would not be found.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

MetricsSnapshot::Device device(const std::string& name) {
  MetricsSnapshot::Device d;
  d.name = name;
  return d;
}

TEST(MetricsText, CountersAndGaugesCarryTheirNamesTypesAndLabels) {
  MetricsSnapshot s;
  s.uptime_seconds = 12.5;
  s.recorder_state = "recording";
  s.recorder_written = 40;
  s.recorder_lost = 2;
  s.unknown_requests = 3;
  MetricsSnapshot::Device joint = device("Joint_1");
  // Each counter of the reading gets a different value, so two fields swapped on their way to the
  // metrics would fail the table below.
  joint.reading.exchanges = 10;
  joint.reading.answers = 7;
  joint.reading.timeouts = 1;
  joint.reading.bad_replies = 2;
  joint.reading.replaced = 4;
  joint.reading.not_sent = 5;
  joint.reading.refused = 6;
  joint.reading.polls_published = 8;
  // Joint_2 keeps its defaults: the table expects its exchanges as an explicit 0, so a device
  // without traffic still has its sample.
  s.devices = {joint, device("Joint_2")};
  const std::string text = text_of(s);

  const struct {
    const char* line;
  } expected[] = {
      {"# TYPE talvex_bridge_uptime_seconds gauge"},
      {"talvex_bridge_uptime_seconds 12.5"},
      {"# TYPE talvex_bridge_recorder_state gauge"},
      {"talvex_bridge_recorder_state{state=\"recording\"} 1"},
      {"talvex_bridge_recorder_state{state=\"off\"} 0"},
      {"talvex_bridge_recorder_state{state=\"failed\"} 0"},
      {"# TYPE talvex_bridge_recorder_written_items_total counter"},
      {"talvex_bridge_recorder_written_items_total 40"},
      {"talvex_bridge_recorder_lost_items_total 2"},
      {"talvex_bridge_unknown_requests_total 3"},
      {"# TYPE talvex_bridge_device_exchanges_total counter"},
      {"talvex_bridge_device_exchanges_total{device=\"Joint_1\"} 10"},
      {"talvex_bridge_device_exchanges_total{device=\"Joint_2\"} 0"},
      {"talvex_bridge_device_answers_total{device=\"Joint_1\"} 7"},
      {"talvex_bridge_device_timeouts_total{device=\"Joint_1\"} 1"},
      {"talvex_bridge_device_bad_replies_total{device=\"Joint_1\"} 2"},
      {"talvex_bridge_device_replaced_requests_total{device=\"Joint_1\"} 4"},
      {"talvex_bridge_device_not_sent_requests_total{device=\"Joint_1\"} 5"},
      {"talvex_bridge_device_refused_requests_total{device=\"Joint_1\"} 6"},
      {"talvex_bridge_device_polls_published_total{device=\"Joint_1\"} 8"},
      {"# TYPE talvex_bridge_device_latency_seconds histogram"},
  };
  for (const auto& e : expected) EXPECT_TRUE(has_line(text, e.line)) << e.line << "\nin:\n" << text;

  // Every counter's name ends in "_total", and every sample is the bridge's.
  for (const std::string& line : lines_starting(text, "# TYPE ")) {
    // " counter" is 8 characters long. The size check comes first because size() - 8 is unsigned
    // and would wrap around on a shorter line.
    if (line.size() > 8 && line.compare(line.size() - 8, 8, " counter") == 0) {
      EXPECT_NE(line.find("_total counter"), std::string::npos) << line;
    }
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines and the "#" lines (HELP and TYPE) are no samples, so the prefix check skips
    // them.
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(line.rfind("talvex_bridge_", 0), 0u) << line;
  }
}

TEST(MetricsText, LatencyBucketsAreCumulativeUpToInf) {
  MetricsSnapshot s;
  MetricsSnapshot::Device joint = device("Joint_1");
  // The bucket index comes from LatencyHistogram itself, fed with nanoseconds, so the test does
  // not repeat the histogram's layout. Counts add up when two latencies share a bucket.
  const auto add = [&](std::chrono::nanoseconds latency, std::uint64_t count) {
    joint.reading.latency[static_cast<size_t>(LatencyHistogram::bucket(latency.count()))] += count;
  };
  add(std::chrono::microseconds(50), 3);   // below the first bound
  add(std::chrono::microseconds(700), 2);  // between 0.5 ms and 1 ms
  add(std::chrono::seconds(5), 1);         // beyond the last bound
  // The list takes a copy of `joint`, so every add() has to come before this line.
  s.devices = {joint};
  const std::string text = text_of(s);

  // One line is expected for each finite bound and one for "+Inf". The assertion also stops the
  // test before front() could be called on an empty vector.
  const std::vector<std::string> buckets = lines_starting(text, "talvex_bridge_device_latency_seconds_bucket{");
  ASSERT_EQ(buckets.size(), kLatencyBoundsSeconds.size() + 1) << text;
  std::uint64_t previous = 0;
  for (const std::string& line : buckets) {
    EXPECT_NE(line.find("device=\"Joint_1\""), std::string::npos) << line;
    // The value follows the last space of the line.
    const std::uint64_t count = std::stoull(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(count, previous) << line;
    previous = count;
  }
  // The 3 samples of 50 us are under 0.0001 s. The running count stays 3 at 0.0005, reaches 5 at
  // 0.001 with the 2 of 700 us, is still 5 at 1, and becomes 6 only at "+Inf", which takes in the
  // 5 s sample.
  EXPECT_NE(buckets.front().find("le=\"0.0001\"} 3"), std::string::npos) << buckets.front();
  EXPECT_TRUE(has_line(text, "talvex_bridge_device_latency_seconds_bucket{device=\"Joint_1\",le=\"0.0005\"} 3")) << text;
  EXPECT_TRUE(has_line(text, "talvex_bridge_device_latency_seconds_bucket{device=\"Joint_1\",le=\"0.001\"} 5")) << text;
  EXPECT_TRUE(has_line(text, "talvex_bridge_device_latency_seconds_bucket{device=\"Joint_1\",le=\"1\"} 5")) << text;
  EXPECT_TRUE(has_line(text, "talvex_bridge_device_latency_seconds_bucket{device=\"Joint_1\",le=\"+Inf\"} 6")) << text;
  EXPECT_TRUE(has_line(text, "talvex_bridge_device_latency_seconds_count{device=\"Joint_1\"} 6")) << text;
  const std::vector<std::string> sum = lines_starting(text, "talvex_bridge_device_latency_seconds_sum{");
  // sum[0] is read next, so there must be exactly one line. The tolerance of 7 % is about 0.35 s,
  // nearly all of it owed to the 5 s sample.
  ASSERT_EQ(sum.size(), 1u) << text;
  // 3 x 50 us + 2 x 700 us + 5 s, each within the 6 % of its bucket.
  EXPECT_NEAR(std::stod(sum[0].substr(sum[0].rfind(' ') + 1)), 5.00155, 5.00155 * 0.07) << sum[0];
}

// A quote, a backslash and a line break are each expected as a two-character escape; a raw line
// break would split the sample over two lines.
TEST(MetricsText, DeviceNamesAreEscapedInTheirLabel) {
  const struct {
    std::string name;
    std::string label;
  } cases[] = {
      {"Joint \"1\"", R"(device="Joint \"1\"")"},
      {R"(C:\joint)", R"(device="C:\\joint")"},
      {"two\nlines", R"(device="two\nlines")"},
  };
  for (const auto& c : cases) {
    MetricsSnapshot s;
    MetricsSnapshot::Device d = device(c.name);
    d.reading.answers = 9;
    s.devices = {d};
    const std::string text = text_of(s);
    EXPECT_TRUE(has_line(text, "talvex_bridge_device_answers_total{" + c.label + "} 9")) << text;
    // No latency was recorded, yet the "+Inf" bucket is expected with 0, and the escaped name has
    // to hold beside a second label too.
    EXPECT_TRUE(has_line(text, "talvex_bridge_device_latency_seconds_bucket{" + c.label + ",le=\"+Inf\"} 0")) << text;
  }
}

}  // namespace
