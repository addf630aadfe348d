#pragma once
// A control program's reader of the bridge status: reliable and transient-local, as
// the status is written, collecting every sample it is given.

#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class StatusWatch {
 public:
  StatusWatch(std::shared_ptr<orvek::dds::Context> context, const std::string& topic)
      : subscriber_(std::make_shared<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>>()) {
    subscriber_->read_latest_state();
    subscriber_->keep_unread_samples(64);
    subscriber_->initialize(
        std::move(context), topic,
        [this](const Talvex::BridgeStatus& status) {
          std::lock_guard<std::mutex> lock(mutex_);
          statuses_.push_back(status);
          cv_.notify_all();
        },
        false, 0);
  }
  ~StatusWatch() { subscriber_.reset(); }

  // The first status from now on that satisfies `wanted`, waiting up to `timeout`.
  std::optional<Talvex::BridgeStatus> wait_for(const std::function<bool(const Talvex::BridgeStatus&)>& wanted,
                                               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; looked_at_ < statuses_.size(); ++looked_at_) {
        if (wanted(statuses_[looked_at_])) return statuses_[looked_at_++];
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && looked_at_ == statuses_.size()) {
        return std::nullopt;
      }
    }
  }

  std::vector<Talvex::BridgeStatus> statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

 private:
  std::shared_ptr<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>> subscriber_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Talvex::BridgeStatus> statuses_;
  size_t looked_at_ = 0;
};

// The status of the device called `name`, or nullptr.
inline const Talvex::DeviceStatus* device_of(const Talvex::BridgeStatus& status, const std::string& name) {
  for (const Talvex::DeviceStatus& device : status.devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

}  // namespace test_support
