#include "known_devices.h"

namespace bridgectl {

namespace {

// Several bridges may share the status topic; each one's newest status is kept.
constexpr int kStatusHistory = 16;
// The device names kept, whatever the statuses hold.
constexpr size_t kMaxDevices = 1024;

}  // namespace

KnownDevices::KnownDevices(std::shared_ptr<orvek::dds::Context> context, const std::string& status_topic) {
  auto subscriber = std::make_shared<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>>();
  subscriber->read_latest_state();
  subscriber->keep_unread_samples(kStatusHistory);
  if (subscriber->initialize(std::move(context), status_topic, [this](const Talvex::BridgeStatus& s) { collect(s); },
                             false, 0)) {
    subscriber_ = subscriber;
  }
}

KnownDevices::~KnownDevices() {
  // The reader's callback uses this object.
  subscriber_.reset();
}

void KnownDevices::collect(const Talvex::BridgeStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  heard_ = true;
  for (const Talvex::DeviceStatus& device : status.devices) {
    if (devices_.size() < kMaxDevices) devices_.insert(device.name);
  }
}

bool KnownDevices::none_has(const std::string& device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_ && devices_.count(device) == 0;
}

std::string KnownDevices::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const std::string& name : devices_) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

}  // namespace bridgectl
