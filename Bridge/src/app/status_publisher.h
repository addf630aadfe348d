#pragma once
// Publishes the bridge status (status_report.h) on its topic from a thread of its own
// ("status" in top -H): once at start, then once a period, reliable and
// transient-local with the newest sample kept, so that a reader that starts late gets
// the current status at once. stop() publishes a last status, "stopped", made after
// the workers have ended, with the run's final counts, and gives the matched readers
// up to a second to take it.

#include "app/status_config.h"
#include "app/status_report.h"
#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "engine/global_resources.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// When the run began.
struct RunStart {
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  std::uint64_t wall_ns = 0;
};

class StatusPublisher {
 public:
  // Publishing on `topic`; empty, after printing why, when its writer cannot be made.
  static std::unique_ptr<StatusPublisher> start(const std::shared_ptr<orvek::dds::Context>& context,
                                                const std::string& topic, std::chrono::milliseconds period,
                                                StatusReport report);
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Ends the thread, then publishes the last status; later calls do nothing.
  void stop();

 private:
  StatusPublisher(std::chrono::milliseconds period, StatusReport report) : period_(period), report_(std::move(report)) {}
  void loop();
  void publish(const char* state);

  std::chrono::milliseconds period_;
  StatusReport report_;
  std::shared_ptr<orvek::dds::PublisherInstance<Talvex::BridgeStatusPubSubType>> publisher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The status of the bridge that `resources` make up, on the topic `config` names after
// "topic_prefix"; empty, after printing why, when its writer cannot be made.
std::unique_ptr<StatusPublisher> start_bridge_status(const GlobalResources& resources, const StatusConfig& config,
                                                     const std::string& config_path, const std::string& imu_mode,
                                                     const RunStart& run_start);
