#pragma once
// What `bridge --check-config` prints for a shipped configuration on this computer: its
// IMU_1 is on ttyUSB0, non-optional, and a computer without that line (a test machine)
// gets the warning that a use_imu run would refuse it, before the verdict.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<std::string> shipped_check_lines(const std::string& config) {
  std::vector<std::string> lines;
  struct stat status {};
  if (stat("/dev/ttyUSB0", &status) != 0) {
    lines.push_back("Warning for member 'devices/IMU_1/serial_port' in config file: " + config +
                    ": Error opening /dev/ttyUSB0: " + std::strerror(errno) +
                    ": a use_imu run would refuse it; a run without the IMU does not open it");
  }
  lines.push_back("Config file is valid: " + config);
  return lines;
}

}  // namespace test_support
