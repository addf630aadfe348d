/*
 * Keeps the newest bridge status a DDS subscriber delivers and lets a caller wait for the final
 * one. The callback stores the sample under the mutex and signals the condition variable that
 * wait_stopped sleeps on.
 */
#include "status_watch.h"

#include <thread>

namespace bench {

StatusWatch::StatusWatch(std::shared_ptr<orvek::dds::Context> context, const std::string& topic) {
  auto subscriber = std::make_shared<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>>();
  subscriber->read_latest_state();
  const auto callback = [this](const Talvex::BridgeStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    newest_ = status;
    changed_.notify_all();
  };
  // Stored only on success: after a failed initialize, wait_matched runs to its time-out and
  // returns false.
  if (subscriber->initialize(std::move(context), topic, callback, false, 0)) subscriber_ = subscriber;
}

StatusWatch::~StatusWatch() {
  // Its callback uses this object.
  subscriber_.reset();
}

bool StatusWatch::wait_matched(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (subscriber_ && subscriber_->matched()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<Talvex::BridgeStatus> StatusWatch::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so a "stopped" that arrived before this call is found
  // at once.
  const bool stopped =
      changed_.wait_for(lock, timeout, [this] { return newest_ && newest_->state == "stopped"; });
  if (!stopped) return std::nullopt;
  return newest_;
}

// The result points into the caller's status and is valid only as long as that object's device
// list is.
const Talvex::DeviceStatus* device_status(const Talvex::BridgeStatus& status, const std::string& name) {
  for (const Talvex::DeviceStatus& device : status.devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

}  // namespace bench
