// Runs the bridge's start-up on arbitrary configuration file contents, in both IMU
// modes: loading the file, building the shared resources (ports, recorder, devices)
// and creating the configured workers, then the shutdown sequence. Workers are not
// started. Anything but an orderly failure or a successful start-up (an exception
// escaping, a crash, a sanitizer report) is a bug.
//
// One DDS participant serves every input. UDP devices only open sockets; nothing is
// sent. IMU devices open their serial port, so inputs whose IMU entries name an
// existing path are refused, except a pseudo-terminal that this target owns: the
// text "@PTY@" anywhere in the input stands for its path. The recorder opens its dump
// path for writing at start-up (a missing file is created and removed again), so
// inputs whose dump path exists are refused too.

#include "app/bridge_application.h"
#include "base/json.h"
#include "devices/serial_port.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Harness {
  Harness() {
    // Discovery and data stay in shared memory.
    setenv("FASTDDS_BUILTIN_TRANSPORTS", "SHM", 1);
    context = orvek::dds::Context::create();
    require(context != nullptr);
    file = memfd_create("bridge_config", 0);
    require(file >= 0);
    path = "/proc/self/fd/" + std::to_string(file);
    setenv("BRIDGE_CONFIG_FILE", path.c_str(), 1);
    pty = posix_openpt(O_RDWR | O_NOCTTY);
    require(pty >= 0 && grantpt(pty) == 0 && unlockpt(pty) == 0);
    pty_path = ptsname(pty);
  }

  void write(const std::string& text) const {
    require(ftruncate(file, 0) == 0);
    require(pwrite(file, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  }

  std::shared_ptr<orvek::dds::Context> context;
  int file = -1;
  std::string path;
  int pty = -1;
  std::string pty_path;
};

// Whether every IMU entry that start-up could reach names either our
// pseudo-terminal or a path that does not exist.
bool imu_ports_are_safe(const Json::Value& config, const std::string& pty_path) {
  if (!config.isObject()) return true;
  const Json::Value& devices = config["devices"];
  if (!devices.isObject()) return true;
  for (const std::string& name : devices.getMemberNames()) {
    const Json::Value& entry = devices[name];
    if (!entry.isObject() || !entry["type"].isString() || entry["type"].asString() != "IMU") continue;
    std::string port;
    try {
      port = Json::get_string(entry, "serial_port", "");
    } catch (const Json::Exception&) {
      continue;  // refused before the port is opened
    }
    const std::string path = serial_port_path(port.c_str());
    if (path != pty_path && access(path.c_str(), F_OK) == 0) return false;
  }
  return true;
}

// Whether start-up would open an existing path as the recorder's dump.
bool dump_path_is_safe(const Json::Value& config) {
  if (!config.isObject() || !config.isMember("recorder_dump_path")) return true;
  const Json::Value& path = config["recorder_dump_path"];
  if (!path.isConvertibleTo(Json::stringValue)) return true;  // refused as a wrong member
  return access(path.asString().c_str(), F_OK) != 0;
}

std::string with_pty(std::string text, const std::string& pty_path) {
  static const std::string kPlaceholder = "@PTY@";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at)) {
    text.replace(at, kPlaceholder.size(), pty_path);
    at += pty_path.size();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the participant must not outlive the middleware's own statics.
  static const Harness& harness = *new Harness;
  const std::string text = with_pty(std::string(reinterpret_cast<const char*>(data), size), harness.pty_path);
  harness.write(text);

  const Json::Value config = Json::parse_file(harness.path);
  // The file reader and the text reader agree.
  require(config == Json::parse_string(text));
  if (!imu_ports_are_safe(config, harness.pty_path) || !dump_path_is_safe(config)) return -1;

  for (const char* imu_mode : {"no_imu", "use_imu"}) {
    std::string mode = imu_mode;
    BridgeApplication application;
    const bool initialised = application.initialize(mode, [&] { return harness.context; });
    if (initialised) require(config.isObject() && config["devices"].isObject());
  }
  return 0;
}
