#pragma once
// What devsim plays: its devices, their ports and the faults they inject.

#include <string>
#include <vector>

namespace devsim {

enum class DeviceKind { Motor, Encoder };

// The "type" text of a kind, as the bridge's configuration spells it.
const char* kind_name(DeviceKind kind);

// Counted per device and port: the Nth, 2Nth, ... request gets the fault; the delay
// and the truncation apply to every reply.
struct Faults {
  int delay_ms = 0;
  int drop_every = 0;       // 1 drops every reply
  int malformed_every = 0;
  int truncate_bytes = 0;   // cut from the end of every reply
  int terminator = 0;       // 1: every JSON reply ends in a zero byte, as a C string sent whole
};

struct DeviceSpec {
  std::string name;
  DeviceKind kind = DeviceKind::Motor;
  std::string ip;
  Faults faults;
};

struct Options {
  std::vector<DeviceSpec> devices;
  int json_port = 2333;
  int fastbinary_port = 2335;
  // Every JSON request to this reqTarget is printed, with its device: a test sees what
  // the devices were sent. Empty: none.
  std::string show_target;
  bool help = false;
};

extern const char* const kUsage;

// False with a one-line reason when the command line cannot be used.
bool parse_command_line(int argc, char** argv, Options& options, std::string& error);

}  // namespace devsim
