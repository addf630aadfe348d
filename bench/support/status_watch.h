#pragma once
// The bridge status as a control program reads it (reliable, transient-local, the
// newest sample): the benchmark keeps the newest one, and the last one, "stopped",
// which the bridge publishes with the run's final counts once its workers have ended.

#include "bus.h"

#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bench {

class StatusWatch : public BusEndpoint {
 public:
  StatusWatch(std::shared_ptr<orvek::dds::Context> context, const std::string& topic);
  ~StatusWatch() override;

  bool wait_matched(std::chrono::milliseconds timeout) override;

  // The status with state "stopped", once it came within `timeout`.
  std::optional<Talvex::BridgeStatus> wait_stopped(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Talvex::BridgeStatus> newest_;
  std::shared_ptr<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>> subscriber_;
};

// The entry of device `name` in `status`; nullptr when it has none.
const Talvex::DeviceStatus* device_status(const Talvex::BridgeStatus& status, const std::string& name);

}  // namespace bench
