#pragma once
// The devices the bridges on the bus have, as their status tells (bridge_status lists
// every configured device), so that a call to a name no bridge has is said to be that,
// not a silence.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/subscriber_instance.h"

namespace bridgectl {

class KnownDevices {
 public:
  // Reads the status topic from now on; knows nothing when its reader cannot be made.
  KnownDevices(std::shared_ptr<orvek::dds::Context> context, const std::string& status_topic);
  ~KnownDevices();
  KnownDevices(const KnownDevices&) = delete;
  KnownDevices& operator=(const KnownDevices&) = delete;

  // True when a status has come and no bridge that sent one has a device of that name.
  bool none_has(const std::string& device) const;
  // The names of the devices the statuses listed, as "Joint_1, Joint_2".
  std::string names() const;

 private:
  void collect(const Talvex::BridgeStatus& status);

  std::shared_ptr<orvek::dds::SubscriberInstance<Talvex::BridgeStatusPubSubType>> subscriber_;
  mutable std::mutex mutex_;
  bool heard_ = false;
  std::set<std::string> devices_;
};

}  // namespace bridgectl
