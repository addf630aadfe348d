#pragma once
// The inertial measurement unit on a serial line. It streams frames on its own;
// each exchange reads everything that has arrived and answers with the newest good
// frame's values as a JSON document, or an "Error" document when no good frame
// arrived since the previous exchange. A line that hangs up or fails (an unplugged
// adapter) is closed and opened again, with the same settings, about once a second
// until it is back; until then every exchange fails (an empty reply), counted in the
// device's failure summary. An "optional" device whose line cannot be opened at
// start-up starts in that state.

#include "devices/device_instance.h"
#include "devices/imu_frame_reader.h"
#include "devices/imu_newest_frame.h"

#include <chrono>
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
  // Reads "serial_port", "baud_rate", "sleep_microseconds" and "optional". A port
  // that is not a terminal, or whose settings cannot be applied, is refused; one that
  // cannot be opened is refused unless "optional" is true; so is a "baud_rate" or
  // "sleep_microseconds" that check_whole_numbers reports.
  bool init(const Json::Value& entry) override;
  // Reports the members init would refuse or could not read, without opening the port.
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
  // Reports a "baud_rate" or "sleep_microseconds" that is not a whole number in its
  // range (a boolean, null, a fraction, a negative number, a text of other than digits),
  // as the check and start-up alike refuse it before the port is opened.
  static void check_whole_numbers(const Json::Value& entry, const std::string& member, ConfigProblems& problems);

  // Reports a "serial_port" that does not exist or is not a terminal, of a device that is
  // not "optional": a problem when `created` (init would refuse it), else a warning that a
  // use_imu run would. An entry check_entry refuses is left to it.
  static void check_line(const Json::Value& entry, const std::string& member, bool created, ConfigProblems& problems);

  // The newest good frame any exchange took off the line, for readers beside the
  // exchanges (the whole-robot state).
  const NewestImuFrame& newest_frame() const { return newest_frame_; }

  // How long a closed line waits before it is tried again.
  static constexpr std::chrono::seconds kReopenPeriod{1};

 private:
  // Sets up the open line; false when it is not a terminal or refuses the settings.
  bool set_up_line(int fd) const;
  // Tries the port again when its time has come; true when the line is open.
  bool reopen_when_due();
  void close_line(int error);
  // An exchange that found the line closed.
  std::string failed_exchange();
  // What the line delivered so far, and whether it is closed, for the device's health.
  void report_line();

  int32_t serial_fd_ = -1;
  int32_t sleep_microseconds_ = 0;
  std::string port_;
  int baud_rate_ = 0;
  // One reader at a time: the line's bytes and a frame half read are shared. Guards
  // everything below and the descriptor.
  std::mutex line_mutex_;
  ImuFrameReader reader_;
  std::chrono::steady_clock::time_point next_open_;
  // When the previous read of the line began (or the line was opened): a frame taken
  // off by the next read came in after it.
  std::int64_t previous_read_at_ = 0;
  NewestImuFrame newest_frame_;
};
