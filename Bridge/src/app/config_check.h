#pragma once
// The configuration check that teams run before a restart: every member start-up
// reads, read the way start-up reads it, without creating the DDS participant or
// reading any device: of the devices, only an IMU's serial line that the run checked for
// would open is looked at, to see that it is a terminal.

#include <string>

// Prints each problem of the file on one line naming the member and returns how many
// there are. Every device and worker entry is checked, whatever the IMU mode, so a file
// that passes serves both modes. Stricter than start-up where start-up would run on
// with a value nobody means: a member that nothing reads (a typo, named with the member
// it is closest to), a "serial_port" that is not a text, an "optional" that is not true
// or false. `use_imu`: the IMU mode of the run the check is for; a serial line that run
// would open and refuse (missing, not a terminal) is a problem, one that only the other
// mode would open a warning.
int check_config_file(const std::string& path, bool use_imu);
