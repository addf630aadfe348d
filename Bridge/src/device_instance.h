#pragma once
// A named piece of robot hardware that exchanges one request for one reply.

#include "device_health.h"
#include "failure_summary.h"
#include "recorder.h"

#include <json/json.h>

#include <memory>
#include <string>

// Which form an exchange uses.
enum class UDPProtocol : int {
  Json = 1,
  FastBinary = 2,
};

// The protocol a worker entry's "protocol" names: "Json" or "FastBinary", exactly.
bool udp_protocol_from_name(const std::string& name, UDPProtocol& protocol);

class ConfigProblems;

class DeviceInstance {
 public:
  // The longest reply a device hands back. A longer reply datagram is cut to this
  // length, so a reply that fills it may be incomplete.
  static constexpr unsigned long kReplyCapacity = 1024;

  virtual ~DeviceInstance() = default;

  virtual const char* type() const = 0;
  // Blocks until the reply has arrived or the exchange failed; thread-safe.
  virtual std::string sendrecv(const std::string& request, UDPProtocol protocol) = 0;
  virtual void set_recorder(const std::shared_ptr<MessageRecorder>& recorder);
  // Class-specific set-up from the configuration entry; false when unusable.
  virtual bool init(const Json::Value& entry) = 0;

  // Creates the device that the entry's "type" selects; empty when the type is
  // unknown or the device refused its entry. Raises Json::LogicError for an entry
  // of the wrong JSON kind.
  static std::shared_ptr<DeviceInstance> create_by_json(const std::string& name, const Json::Value& entry);
  // Reports what would keep the entry from making a device, without creating it or
  // touching any hardware; `member` names the entry, as "devices/Joint_1".
  static void check_by_json(const std::string& member, const Json::Value& entry, ConfigProblems& problems);

  const std::string& name() const { return name_; }
  // Where every path that exchanges with this device reports its failures and answers.
  FailureSummary& failures() { return failures_; }
  // Where every path that exchanges with this device counts its exchanges for the status.
  DeviceHealth& health() { return health_; }

 protected:
  std::string name_;
  Json::Value config_;
  std::shared_ptr<MessageRecorder> recorder_;
  FailureSummary failures_{name_};
  DeviceHealth health_;
};
