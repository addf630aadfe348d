#pragma once
// The bridge's figures for Prometheus, in its text format on http://ADDRESS/metrics:
// the counts the status (status_report.h) is made of, read at each scrape from the
// devices' health counters and the recorder's totals, so that nothing is added to an
// exchange. Every name begins "talvex_bridge_"; a device's figures carry its name in
// the label "device".

#include "app/metrics_config.h"
#include "devices/device_health.h"
#include "devices/device_instance.h"
#include "recording/recorder.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace prometheus {
class Exposer;
}

// What one scrape reads.
struct MetricsSnapshot {
  struct Device {
    std::string name;
    DeviceHealth::Reading reading;
  };
  double uptime_seconds = 0;
  const char* recorder_state = "off";
  std::uint64_t recorder_written = 0;
  std::uint64_t recorder_lost = 0;
  std::uint64_t recorder_rolled = 0;
  std::uint64_t recorder_removed = 0;
  std::uint64_t unknown_requests = 0;
  std::vector<Device> devices;  // by name
};

// The upper bounds, in seconds, of the latency histogram's buckets before "+Inf".
extern const std::vector<double> kLatencyBoundsSeconds;

// The families of `snapshot`, in a fixed order.
std::vector<prometheus::MetricFamily> metric_families(const MetricsSnapshot& snapshot);

// Reads the bridge's figures whenever it is scraped, from the scraping thread.
class BridgeMetrics : public prometheus::Collectable {
 public:
  BridgeMetrics(const std::unordered_map<std::string, std::shared_ptr<DeviceInstance>>& devices,
                std::shared_ptr<MessageRecorder> recorder, std::chrono::steady_clock::time_point start,
                std::shared_ptr<const std::atomic<std::uint64_t>> unknown_requests);

  MetricsSnapshot snapshot() const;
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::vector<std::shared_ptr<DeviceInstance>> devices_;  // by name
  std::shared_ptr<MessageRecorder> recorder_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<const std::atomic<std::uint64_t>> unknown_requests_;
};

// The HTTP server of the figures, with threads of its own, until it is destroyed.
class MetricsServer {
 public:
  // Serving on `config`'s address; empty, after printing why, when it cannot listen there.
  static std::unique_ptr<MetricsServer> start(const MetricsConfig& config, std::shared_ptr<BridgeMetrics> metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  MetricsServer() = default;

  std::shared_ptr<BridgeMetrics> metrics_;
  std::unique_ptr<prometheus::Exposer> exposer_;  // ended first: no scrape outlives the figures
};
