/*
 * Turns the bridge's counts into Prometheus metric families and serves them over HTTP. A scrape
 * calls BridgeMetrics::Collect, which copies the current figures into a MetricsSnapshot and passes
 * it to metric_families. That function works from the snapshot alone, so it needs neither devices
 * nor a recorder. No totals are added up here from one scrape to the next. MetricsServer owns both
 * the collector and the listening exposer, and has to keep the collector for as long as scrapes
 * can arrive.
 */
#include "app/bridge_metrics.h"

#include "app/status_report.h"
#include "base/log_event.h"
#include "base/printable_text.h"

#include <prometheus/exposer.h>

#include <algorithm>
#include <exception>

// Must stay in ascending order: latency_histogram looks up a bound by binary search and adds up
// the buckets from first to last. The extern declaration in the header gives this const vector
// external linkage.
const std::vector<double> kLatencyBoundsSeconds = {0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01,
                                                   0.02,   0.05,   0.1,    0.2,   0.5,   1.0};

namespace {

using Reading = DeviceHealth::Reading;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Goes in front of every family name through family(), so the names in the tables below leave it
// out.
const std::string kPrefix = "talvex_bridge_";

// A device's counter: its name after "talvex_bridge_device_", its help, its count.
struct DeviceCounter {
  const char* name;
  const char* help;
  // A pointer to member, so that one row serves every device: metric_families applies it to each
  // device's Reading.
  std::uint64_t Reading::*count;
};

// Each row becomes one family, in this order. The names carry the "_total" ending of Prometheus
// counters themselves, since it is not added later.
constexpr DeviceCounter kDeviceCounters[] = {
    {"exchanges_total", "Requests sent to the device.", &Reading::exchanges},
    {"answers_total", "Exchanges that ended in a good reply.", &Reading::answers},
    {"timeouts_total", "Exchanges that got no reply within the time-out.", &Reading::timeouts},
    {"bad_replies_total", "Replies refused by the device or unusable.", &Reading::bad_replies},
    {"requests_total", "Requests for the device taken from the bus.", &Reading::requests},
    {"replaced_requests_total", "Requests replaced in the device's slot by a newer one.", &Reading::replaced},
    {"not_sent_requests_total", "Requests not sent: the device rests, no socket, or the bridge stops.",
     &Reading::not_sent},
    {"refused_requests_total", "Requests refused when they arrived.", &Reading::refused},
    {"extra_datagrams_total", "Datagrams from the device that answered no request.", &Reading::extra_datagrams},
    {"polls_asked_total", "Polling rounds that asked the device.", &Reading::polls_asked},
    {"polls_published_total", "Responses of the device published by its polling workers.",
     &Reading::polls_published},
    {"bad_frames_total", "IMU frames refused for a bad CRC, length or value.", &Reading::bad_frames},
};

// Compared by text with the snapshot's recorder_state. A state missing from this list would show
// as 0 on every line, with none at 1.
constexpr const char* kRecorderStates[] = {"off", "recording", "failed"};

// Returns a family without samples; the caller adds them. A type that does not match the samples
// would make the exporter read the wrong field of each ClientMetric.
MetricFamily family(const std::string& name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = kPrefix + name;
  f.help = help;
  f.type = type;
  return f;
}

// Fills only the counter field, so the result belongs in a family of type Counter. Without labels
// it is the family's single sample.
ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

// The same for a family of type Gauge, whose value may also fall.
ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// The device's latency counts gathered into the bounds, each bucket by its middle.
ClientMetric latency_histogram(const std::string& device, const LatencyHistogram::Counts& counts) {
  ClientMetric m;
  m.label = {{"device", device}};
  // One slot more than there are bounds. A latency above 1.0 s makes lower_bound return end(),
  // which is index 13 with the 13 bounds above, and is counted in that last slot.
  std::vector<std::uint64_t> in_bound(kLatencyBoundsSeconds.size() + 1, 0);
  for (int i = 0; i < LatencyHistogram::kBuckets; ++i) {
    if (counts[i] == 0) continue;
    // The bucket middles are in nanoseconds, the bounds in seconds.
    const double seconds = LatencyHistogram::bucket_middle(i) * 1e-9;
    // The first bound not below the latency, so a value equal to a bound counts within it, as
    // Prometheus's "le" label means. A middle of 150000 ns is 0.00015 s and goes to index 1, the
    // bound 0.0002.
    const auto bound = std::lower_bound(kLatencyBoundsSeconds.begin(), kLatencyBoundsSeconds.end(), seconds);
    in_bound[static_cast<size_t>(bound - kLatencyBoundsSeconds.begin())] += counts[i];
    m.histogram.sample_count += counts[i];
    // An estimate: each latency counts as the middle of its bucket, so the sum, and a mean taken
    // from it, is only as fine as the buckets of LatencyHistogram.
    m.histogram.sample_sum += seconds * static_cast<double>(counts[i]);
  }
  // Prometheus buckets are cumulative: slots of 3, 0 and 2 become 3, 3 and 5. The slot past the
  // last bound is not pushed; its latencies appear only in sample_count, which the exporter also
  // writes as the "+Inf" bucket.
  std::uint64_t cumulative = 0;
  for (size_t b = 0; b < kLatencyBoundsSeconds.size(); ++b) {
    cumulative += in_bound[b];
    m.histogram.bucket.push_back({cumulative, kLatencyBoundsSeconds[b]});
  }
  return m;
}

// Each family is pushed first and then filled through families.back(), so nothing may be pushed
// between the two steps.
void add_bridge_families(const MetricsSnapshot& s, std::vector<MetricFamily>& families) {
  families.push_back(family("uptime_seconds", "Time since the bridge started.", MetricType::Gauge));
  families.back().metric.push_back(gauge(s.uptime_seconds));

  families.push_back(family("recorder_state", "The recorder's state: 1 for the one it is in.", MetricType::Gauge));
  // Every state gets a sample at each scrape, so a state that has been left falls to 0 instead of
  // vanishing. While recording, "off" is 0, "recording" is 1 and "failed" is 0.
  for (const char* state : kRecorderStates) {
    families.back().metric.push_back(gauge(std::string(state) == s.recorder_state ? 1 : 0, {{"state", state}}));
  }
  const struct {
    const char* name;
    const char* help;
    std::uint64_t value;
  } recorder_counters[] = {
      {"recorder_written_items_total", "Items written to the recording files of this run.", s.recorder_written},
      {"recorder_lost_items_total", "Items lost: the queue was full, or a file could not take them.",
       s.recorder_lost},
      {"recorder_rolled_files_total", "Recording files of this run closed when full and kept.", s.recorder_rolled},
      {"recorder_removed_files_total", "Kept recordings removed to stay within the limits.", s.recorder_removed},
      {"unknown_requests_total", "Requests taken from the bus for names that are no device.", s.unknown_requests},
  };
  for (const auto& c : recorder_counters) {
    families.push_back(family(c.name, c.help, MetricType::Counter));
    families.back().metric.push_back(counter(static_cast<double>(c.value)));
  }
}

}  // namespace

std::vector<MetricFamily> metric_families(const MetricsSnapshot& snapshot) {
  std::vector<MetricFamily> families;
  add_bridge_families(snapshot, families);
  // Counters outside, devices inside: the text format wants all samples of one name together under
  // one family. Without devices the families are still there, but empty.
  for (const DeviceCounter& c : kDeviceCounters) {
    families.push_back(family(std::string("device_") + c.name, c.help, MetricType::Counter));
    for (const MetricsSnapshot::Device& d : snapshot.devices) {
      families.back().metric.push_back(counter(static_cast<double>(d.reading.*c.count), {{"device", d.name}}));
    }
  }
  families.push_back(family("device_latency_seconds", "Time from a request's sending to its reply's arrival.",
                            MetricType::Histogram));
  for (const MetricsSnapshot::Device& d : snapshot.devices) {
    families.back().metric.push_back(latency_histogram(d.name, d.reading.latency));
  }
  return families;
}

BridgeMetrics::BridgeMetrics(const std::unordered_map<std::string, std::shared_ptr<DeviceInstance>>& devices,
                             std::shared_ptr<MessageRecorder> recorder, std::chrono::steady_clock::time_point start,
                             std::shared_ptr<const std::atomic<std::uint64_t>> unknown_requests)
    : recorder_(std::move(recorder)), start_(start), unknown_requests_(std::move(unknown_requests)) {
  // Shares ownership of the devices, so they stay readable while this object lives. The map is
  // read only here: a device added to it later would not be shown.
  for (const auto& entry : devices) devices_.push_back(entry.second);
  // An unordered_map has no fixed order; sorting once here gives each scrape the devices by name.
  std::sort(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
}

// The figures are read one after another while the bridge works on, so they may lie a moment apart
// and need not add up exactly across devices.
MetricsSnapshot BridgeMetrics::snapshot() const {
  MetricsSnapshot s;
  s.uptime_seconds = std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  const RecorderFigures recorder = recorder_figures(recorder_);
  s.recorder_state = recorder.state;
  s.recorder_written = static_cast<std::uint64_t>(recorder.totals.written);
  s.recorder_lost = static_cast<std::uint64_t>(recorder.totals.dropped);
  s.recorder_rolled = static_cast<std::uint64_t>(recorder.totals.rolled);
  s.recorder_removed = static_cast<std::uint64_t>(recorder.totals.removed);
  // Relaxed is enough for a lone count by which no other data is published. Without a counter the
  // figure is 0.
  s.unknown_requests = unknown_requests_ ? unknown_requests_->load(std::memory_order_relaxed) : 0;
  for (const auto& device : devices_) s.devices.push_back({device->name(), device->health().reading()});
  return s;
}

std::vector<MetricFamily> BridgeMetrics::Collect() const { return metric_families(snapshot()); }

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsConfig& config,
                                                    std::shared_ptr<BridgeMetrics> metrics) {
  // The constructor is private, which make_unique could not call.
  std::unique_ptr<MetricsServer> server(new MetricsServer());
  server->metrics_ = std::move(metrics);
  try {
    // One thread: a scrape at a time is enough, and it takes no core from the exchanges.
    server->exposer_ = std::make_unique<prometheus::Exposer>(config.listen_address(), 1);
  } catch (const std::exception& e) {
    log_event(LOG_ERR, nullptr,
              "The bridge cannot serve its metrics on %s (%s): give \"metrics\": {\"listen_address\"} a free "
              "address of this host, or set \"metrics\": {\"enabled\": false}\n",
              config.listen_address().c_str(), printable_text(e.what()).c_str());
    // Dropping the half-built server here also releases its share of the metrics; the caller gets
    // an empty pointer and decides what follows.
    return nullptr;
  }
  // The exposer keeps only a weak pointer to the collector; server->metrics_ is what keeps it
  // alive. Without that member the figures would disappear from the scrapes.
  server->exposer_->RegisterCollectable(server->metrics_);
  log_event(LOG_INFO, nullptr, "Metrics served on http://%s/metrics\n", config.listen_address().c_str());
  return server;
}

// Defaulted here, where Exposer is a complete type. The header only declares it, and a unique_ptr
// cannot delete an incomplete type.
MetricsServer::~MetricsServer() = default;
