#pragma once
// The inertial measurement unit on a serial line. It streams frames on its own;
// each exchange reads what has arrived and answers with the first good frame's
// values as a JSON document, or an "Error" document.

#include "device_instance.h"

#include <cstdint>
#include <string>

class IMUInstance : public DeviceInstance {
 public:
  IMUInstance() = default;
  ~IMUInstance() override;
  IMUInstance(const IMUInstance&) = delete;
  IMUInstance& operator=(const IMUInstance&) = delete;

  const char* type() const override { return "IMU"; }
  // The request and protocol are ignored; never empty. Takes no lock.
  std::string sendrecv(const std::string& request, UDPProtocol protocol) override;
  // Reads "serial_port", "baud_rate" and "sleep_microseconds".
  bool init(const Json::Value& entry) override;
  // Reports the members init would refuse or could not read, without opening the port.
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);

 private:
  int32_t serial_fd_ = -1;
  int32_t sleep_microseconds_ = 0;
};
