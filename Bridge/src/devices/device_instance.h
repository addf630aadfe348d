#pragma once
// devices/ is the hardware behind one exchange: the device base and its factory, the
// UDP client with its pending exchanges and port quarantine, the motor drivers and
// encoders on UDP, the serial line, the IMU's frames and device, and each device's
// health counters and failure summary. It uses recording/ and base/ only.
//
// A named piece of robot hardware that exchanges one request for one reply.

#include "devices/device_health.h"
#include "devices/failure_summary.h"
#include "devices/wire_form.h"
#include "recording/recorder.h"

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class ConfigProblems;

// A device's reply and the wall-clock time it arrived, in nanoseconds since the Unix
// epoch. Empty bytes after a failed exchange.
struct DeviceReply {
  std::string bytes;
  std::int64_t arrival_ns = 0;
};

class DeviceInstance {
 public:
  // The longest reply a device hands back. A longer reply datagram is cut to this
  // length, so a reply that fills it may be incomplete.
  static constexpr unsigned long kReplyCapacity = 1024;

  virtual ~DeviceInstance() = default;

  virtual const char* type() const = 0;
  // Blocks until the reply has arrived or the exchange failed; thread-safe.
  virtual std::string sendrecv(const std::string& request, UDPProtocol protocol) = 0;
  // The same exchange, with when the reply arrived: by default the moment sendrecv
  // returned it.
  virtual DeviceReply exchange(const std::string& request, UDPProtocol protocol);
  virtual void set_recorder(const std::shared_ptr<MessageRecorder>& recorder);
  // Class-specific set-up from the configuration entry; false when unusable.
  virtual bool init(const Json::Value& entry) = 0;

  // The factory of the device classes, defined beside them (device_factory.cpp).
  // Creates the device that the entry's "type" selects; empty when the type is
  // unknown or the device refused its entry. Raises Json::LogicError for an entry
  // of the wrong JSON kind.
  static std::shared_ptr<DeviceInstance> create_by_json(const std::string& name, const Json::Value& entry);
  // A device of class Device, built from `args` and set up from the entry as
  // create_by_json sets up the class that "type" names; empty when it refused its entry.
  template <class Device, class... Args>
  static std::shared_ptr<Device> create(const std::string& name, const Json::Value& entry, Args&&... args) {
    auto device = std::make_shared<Device>(std::forward<Args>(args)...);
    device->name_ = name;
    device->config_ = entry;
    if (!device->init(entry)) return nullptr;
    return device;
  }
  // Reports what would keep the entry from making a device, without creating it or
  // touching any hardware; `member` names the entry, as "devices/Joint_1".
  static void check_by_json(const std::string& member, const Json::Value& entry, ConfigProblems& problems);
  // Reports the whole-number members of the entry that neither the check nor start-up
  // accepts (the IMU's "baud_rate" and "sleep_microseconds"), as check_by_json does, so
  // that start-up refuses them with the check's line before it creates the device.
  // Raises Json::LogicError for a "type" of the wrong JSON kind.
  static void check_whole_numbers_by_json(const std::string& member, const Json::Value& entry,
                                          ConfigProblems& problems);
  // Reports the devices of `devices` (the configuration's "devices" object) whose "ip"
  // would reach a peer other than one device of their own: an address of no single host
  // (broadcast, multicast, 0.0.0.0), or one that a device before it in name order has
  // too, so that a set-point for the one would move the other. Entries that
  // check_by_json refuses are left to it.
  static void check_addresses(const Json::Value& devices, ConfigProblems& problems);
  // Reports a serial line of the entry that a run in the given IMU mode would refuse: one
  // that does not exist or is not a terminal, of a device that is not "optional". A device
  // that run creates has a problem; one only a use_imu run creates (its name holds "IMU")
  // a warning that says so. A character device is opened, to ask whether it is a
  // terminal, only for a run that creates the device. For an entry check_by_json passed.
  static void check_line_by_json(const std::string& name, const Json::Value& entry, bool use_imu,
                                 ConfigProblems& problems);
  // Whether a run in the IMU mode creates the device of this name: only use_imu creates
  // those whose name holds "IMU", in capitals.
  static bool created_in_mode(const std::string& name, bool use_imu);
  // Whether create_by_json knows the "type".
  static bool known_type(const std::string& type);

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
