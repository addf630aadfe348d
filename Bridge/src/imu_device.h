#pragma once
// The inertial measurement unit on a serial line. It streams frames on its own;
// each exchange reads everything that has arrived and answers with the newest good
// frame's values as a JSON document, or an "Error" document when no good frame
// arrived since the previous exchange.

#include "device_instance.h"
#include "imu_frame_reader.h"

#include <cstdint>
#include <mutex>
#include <string>

class IMUInstance : public DeviceInstance {
 public:
  IMUInstance() = default;
  ~IMUInstance() override;
  IMUInstance(const IMUInstance&) = delete;
  IMUInstance& operator=(const IMUInstance&) = delete;

  const char* type() const override { return "IMU"; }
  // The request and protocol are ignored; never empty. Exchanges from several
  // threads take turns. Never waits on the line longer than its pauses.
  std::string sendrecv(const std::string& request, UDPProtocol protocol) override;
  // Reads "serial_port", "baud_rate" and "sleep_microseconds". A port that is not a
  // terminal, or whose settings cannot be applied, is refused.
  bool init(const Json::Value& entry) override;
  // Reports the members init would refuse or could not read, without opening the port.
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);

 private:
  int32_t serial_fd_ = -1;
  int32_t sleep_microseconds_ = 0;
  // One reader at a time: the line's bytes and a frame half read are shared.
  std::mutex line_mutex_;
  ImuFrameReader reader_;
};
