/*
 * Gathers the facts of the run into a status report and publishes it on one topic. start() makes
 * the writer, publishes once on the caller's thread and only then starts the loop; stop() joins
 * the loop before it publishes the last status. The report changes with each status and has no
 * lock, so this order is what keeps two threads out of it. An object without a writer is a valid
 * outcome: it has no thread, and its stop() publishes nothing.
 */
#include "app/status_publisher.h"

#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "base/wall_clock.h"
#include "dds/data_representation.h"
#include "dds/security_files.h"

#include <pthread.h>
#include <unistd.h>

std::unique_ptr<StatusPublisher> StatusPublisher::start(const std::shared_ptr<orvek::dds::Context>& context,
                                                        const std::string& topic, std::chrono::milliseconds period,
                                                        StatusReport report) {
  // Has no writer until publisher_ is set below, so when a failure destroys it, its destructor
  // publishes nothing.
  std::unique_ptr<StatusPublisher> status(new StatusPublisher(period, std::move(report)));
  auto publisher = std::make_shared<orvek::dds::PublisherInstance<Talvex::BridgeStatusPubSubType>>();
  publisher->keep_latest_for_late_readers();
  publisher->leave_writer_refusal_to_caller();
  if (!publisher->initialize(context, topic, false, 0)) {
    // Permissions made before the bridge had a status grant the request and response
    // topics only: the bridge serves them without its status rather than not at all.
    const bool refused = publisher->writer_refused();
    // Only a refusal under access control yields an object without a writer; any other failure
    // yields null, so the caller can tell the two apart.
    if (refused && orvek::dds::access_control_in_force(context->participant()->get_qos().properties())) {
      log_event(LOG_WARNING, nullptr,
                "The bridge runs without its status: access control denies it writing %s. Grant it in the "
                "bridge's permissions (<topic>*bridge_status</topic> in <publish>, as make-keys.sh writes them), "
                "or set \"bridge_status\": {\"enabled\": false}\n",
                printable_text(topic).c_str());
      return status;
    }
    if (refused) log_event(LOG_ERR, nullptr, "%s DataWriter initialization failed\n", printable_text(topic).c_str());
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
  // The array starts as zeros and its last byte is held back, so a name that is cut still ends in
  // a zero.
  gethostname(host, sizeof host - 1);
  about.host = host;
  about.version = BRIDGE_VERSION;
  about.config_path = config_path;
  about.config_sha256 = text_sha256(resources.config_text_);
  // Any mode other than "use_imu" is shown as "no_imu".
  about.imu_mode = imu_mode == "use_imu" ? "use_imu" : "no_imu";
  about.data_representation =
      resources.config_.get("data_representation", orvek::dds::kDefaultDataRepresentation).asString();
  about.start_time = run_start.wall_ns;
  about.period_ms = static_cast<std::uint32_t>(config.period.count());
  // Uptime is counted from the steady start, so setting the wall clock does not change it;
  // start_time above is for people to read.
  StatusReport report(about, resources.devices_, resources.config_["devices"], resources.recorder_,
                      run_start.steady, resources.unknown_requests_, resources.cycle_counts_);
  const std::string prefix = Json::get_string(resources.config_, "topic_prefix", "");
  // Joined with no separator: the prefix "cell1/" gives "cell1/bridge_status", "cell1" would give
  // "cell1bridge_status".
  return StatusPublisher::start(resources.dds_context_, prefix + config.topic, config.period, std::move(report));
}

StatusPublisher::~StatusPublisher() { stop(); }

void StatusPublisher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor calls this too, so after an explicit stop() it ends here and "stopped" is not
    // sent twice.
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
    // Counted from the deadline, not from now, so the time spent publishing does not add up: due
    // at 5.00 s and woken at 5.02 s, the next is due at 6.00 s.
    next += period_;
    // After a stall the next status comes one period after this one, not in a burst.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period_;
    // Released while publishing, so that stop() can set its flag meanwhile; the next wait sees the
    // flag and ends the loop at once.
    lock.unlock();
    publish("running");
    lock.lock();
  }
}

void StatusPublisher::publish(const char* state) {
  publisher_->publish_message(
      report_.make(state, std::chrono::steady_clock::now(), static_cast<std::uint64_t>(get_current_timestamp())));
}
