#include "app/status_publisher.h"

#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "base/wall_clock.h"
#include "dds/data_representation.h"

#include <pthread.h>
#include <unistd.h>

std::unique_ptr<StatusPublisher> StatusPublisher::start(const std::shared_ptr<orvek::dds::Context>& context,
                                                        const std::string& topic, std::chrono::milliseconds period,
                                                        StatusReport report) {
  std::unique_ptr<StatusPublisher> status(new StatusPublisher(period, std::move(report)));
  auto publisher = std::make_shared<orvek::dds::PublisherInstance<Talvex::BridgeStatusPubSubType>>();
  publisher->keep_latest_for_late_readers();
  if (!publisher->initialize(context, topic, false, 0)) {
    log_event(LOG_ERR, nullptr, "Failed to create the status publisher on %s\n",
              printable_text(topic).c_str());
    return nullptr;
  }
  status->publisher_ = publisher;
  status->publish("running");
  status->thread_ = std::thread(&StatusPublisher::loop, status.get());
  pthread_setname_np(status->thread_.native_handle(), "status");
  return status;
}

std::unique_ptr<StatusPublisher> start_bridge_status(const GlobalResources& resources, const StatusConfig& config,
                                                     const std::string& config_path, const std::string& imu_mode,
                                                     const RunStart& run_start) {
  Talvex::BridgeStatus about;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  about.host = host;
  about.version = BRIDGE_VERSION;
  about.config_path = config_path;
  about.config_sha256 = file_sha256(config_path);
  about.imu_mode = imu_mode == "use_imu" ? "use_imu" : "no_imu";
  about.data_representation =
      resources.config_.get("data_representation", orvek::dds::kDefaultDataRepresentation).asString();
  about.start_time = run_start.wall_ns;
  about.period_ms = static_cast<std::uint32_t>(config.period.count());
  StatusReport report(about, resources.devices_, resources.config_["devices"], resources.recorder_,
                      run_start.steady, resources.unknown_requests_);
  const std::string prefix = Json::get_string(resources.config_, "topic_prefix", "");
  return StatusPublisher::start(resources.dds_context_, prefix + config.topic, config.period, std::move(report));
}

StatusPublisher::~StatusPublisher() { stop(); }

void StatusPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // A publisher whose writer could not be made has nothing to say.
  if (!publisher_) return;
  publish("stopped");
  publisher_->wait_acknowledged(std::chrono::seconds(1));
}

void StatusPublisher::loop() {
  auto next = std::chrono::steady_clock::now() + period_;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    next += period_;
    // After a stall the next status comes one period after this one, not in a burst.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period_;
    lock.unlock();
    publish("running");
    lock.lock();
  }
}

void StatusPublisher::publish(const char* state) {
  publisher_->publish_message(
      report_.make(state, std::chrono::steady_clock::now(), static_cast<std::uint64_t>(get_current_timestamp())));
}
