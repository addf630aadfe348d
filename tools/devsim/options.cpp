/*
 * Turns the command line, and any bridge configuration it names, into the device list, ports and
 * faults that the simulator runs with. Work is done in two passes: the first reads the arguments
 * in order, adding devices at once but setting ports and faults aside, and the second settles the
 * ports and gives each device its faults. A --fault may therefore stand before the --device or
 * --config that introduces its device. Each helper reports failure by returning false with a
 * reason in the shared error string, and parsing stops at the first one.
 */
#include "options.h"

#include "base/json.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

namespace devsim {

const char* const kUsage =
    "usage: devsim [--config FILE] [--device NAME=TYPE@IP]... [--json-port N] [--fastbinary-port N]\n"
    "              [--delay MS] [--drop N|all] [--malformed N] [--truncate BYTES]\n"
    "              [--fault NAME:KEY=VALUE[,KEY=VALUE]...]... [--show-requests TARGET]\n"
    "  TYPE is MotorV2 or Encoder, IP a loopback address; --delay, --drop, --malformed and\n"
    "  --truncate apply to every device, --fault to one (KEY is delay, drop, malformed,\n"
    "  truncate or terminator). --truncate cuts that many bytes from the end of every reply;\n"
    "  terminator=1 ends every JSON reply with a zero byte. SIGUSR1 ends every fault.\n"
    "  --show-requests prints every JSON request to that reqTarget (e.g. /current_control).\n";

namespace {

// Serves both --device and the configuration's "type" fields, so both accept the same spellings;
// kind_name() must agree with them.
const std::map<std::string, DeviceKind> kKinds = {{"MotorV2", DeviceKind::Motor}, {"Encoder", DeviceKind::Encoder}};

std::optional<int> parse_count(const std::string& text, int max) {
  // strtol would accept leading blanks and a sign, so " 5", "+5" and "-5" are refused here, as is
  // empty text.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise be taken for a new one. The comparison with max is made on the long, before the
  // value is narrowed to int.
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value > max) return std::nullopt;
  return static_cast<int>(value);
}

bool is_loopback(const std::string& ip) {
  in_addr address{};
  return inet_pton(AF_INET, ip.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Sets one fault from KEY and VALUE ("all" stands for 1 with drop).
bool set_fault(Faults& faults, const std::string& key, const std::string& value, std::string& error) {
  // Picks the member to write, so that the value check and the assignment below are shared by all
  // the keys. A new fault needs a field in Faults and a line here.
  int Faults::*field = key == "delay" ? &Faults::delay_ms
                       : key == "drop" ? &Faults::drop_every
                       : key == "malformed" ? &Faults::malformed_every
                       : key == "truncate" ? &Faults::truncate_bytes
                       : key == "terminator" ? &Faults::terminator
                                            : nullptr;
  if (field == nullptr) {
    error = "unknown fault '" + key + "'";
    return false;
  }
  // "all" is understood for drop alone; with another key it fails as a non-number. The upper limit
  // is the same for each key and amounts to one hour when the value is a delay.
  const auto number = (key == "drop" && value == "all") ? std::optional<int>(1) : parse_count(value, 3600000);
  if (!number) {
    error = "bad value '" + value + "' for " + key;
    return false;
  }
  faults.*field = *number;
  return true;
}

bool add_device(Options& options, DeviceSpec device, std::string& error) {
  // Names must be unique across --device and --config together, because --fault finds its device
  // by name.
  for (const DeviceSpec& known : options.devices) {
    if (known.name == device.name) {
      error = "device '" + device.name + "' given twice";
      return false;
    }
  }
  if (device.name.empty()) {
    error = "a device without a name";
    return false;
  }
  if (!is_loopback(device.ip)) {
    error = "device '" + device.name + "': '" + device.ip + "' is not a loopback address";
    return false;
  }
  options.devices.push_back(std::move(device));
  return true;
}

// NAME=TYPE@IP
bool parse_device(const std::string& text, Options& options, std::string& error) {
  const size_t equals = text.find('=');
  const size_t at = text.find('@', equals == std::string::npos ? 0 : equals);
  if (equals == std::string::npos || at == std::string::npos) {
    error = "bad device '" + text + "', expected NAME=TYPE@IP";
    return false;
  }
  const auto kind = kKinds.find(text.substr(equals + 1, at - equals - 1));
  if (kind == kKinds.end()) {
    error = "bad device '" + text + "', TYPE is MotorV2 or Encoder";
    return false;
  }
  return add_device(options, {text.substr(0, equals), kind->second, text.substr(at + 1), {}}, error);
}

// The MotorV2 and Encoder entries of a bridge configuration, and its ports.
bool read_config(const std::string& path, Options& options, std::optional<int> ports[2], std::string& error) {
  const Json::Value config = Json::parse_file(path);
  // The isObject() test has to come first: JsonCpp throws when an array or a number is indexed by
  // name, and this line is outside the try block.
  if (!config.isObject() || !config["devices"].isObject()) {
    error = "no \"devices\" object in '" + path + "'";
    return false;
  }
  try {
    const char* port_keys[2] = {"protocol_json_port", "protocol_fastbinary_port"};
    for (int i = 0; i < 2; ++i) {
      // A port the file leaves out stays unset, so that the default can still apply later.
      if (config.isMember(port_keys[i])) ports[i] = static_cast<unsigned short>(Json::get_int(config, port_keys[i], 0));
    }
    const Json::Value& devices = config["devices"];
    for (const std::string& name : devices.getMemberNames()) {
      const auto kind = kKinds.find(Json::get_string(devices[name], "type", ""));
      // Devices of other types are passed over without an error. One of a known type must have a
      // loopback address, or the whole configuration is refused.
      if (kind == kKinds.end()) continue;
      if (!add_device(options, {name, kind->second, Json::get_string(devices[name], "ip", ""), {}}, error)) {
        return false;
      }
    }
  } catch (const Json::Exception& e) {
    error = "bad configuration '" + path + "': " + e.what();
    return false;
  }
  return true;
}

}  // namespace

const char* kind_name(DeviceKind kind) { return kind == DeviceKind::Motor ? "MotorV2" : "Encoder"; }

bool parse_command_line(int argc, char** argv, Options& options, std::string& error) {
  Faults common;
  std::vector<std::pair<std::string, std::string>> device_faults;  // NAME, KEY=VALUE list
  std::optional<int> ports[2];  // command line first, then the configuration
  std::optional<int> config_ports[2];

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Returns before the check for devices, so --help works alone. An error in an earlier argument
    // is still reported first.
    if (option == "--help") {
      options.help = true;
      return true;
    }
    // Apart from --help each option takes a value, so a last argument standing alone is an error
    // whatever it says.
    if (i + 1 >= argc) {
      error = option.rfind("--", 0) == 0 ? "option " + option + " needs a value" : "unexpected argument '" + option + "'";
      return false;
    }
    const std::string value = argv[++i];
    bool ok = true;
    if (option == "--device") {
      ok = parse_device(value, options, error);
    } else if (option == "--config") {
      ok = read_config(value, options, config_ports, error);
    } else if (option == "--json-port" || option == "--fastbinary-port") {
      auto& port = ports[option == "--json-port" ? 0 : 1];
      // Port 0 is accepted: the system then picks a free port for each socket, and the simulator's
      // ready line shows which.
      port = parse_count(value, 65535);
      if (!port) error = "bad port '" + value + "'";
      ok = port.has_value();
    } else if (option == "--delay" || option == "--drop" || option == "--malformed" || option == "--truncate") {
      // Without its dashes the option is the fault's key: "--drop" becomes "drop".
      ok = set_fault(common, option.substr(2), value, error);
    } else if (option == "--show-requests") {
      options.show_target = value;
    } else if (option == "--fault") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) {
        error = "bad fault '" + value + "', expected NAME:KEY=VALUE[,KEY=VALUE]...";
        return false;
      }
      // Kept as text for now, since the device may be named by a later argument.
      device_faults.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else {
      error = "unknown option '" + option + "'";
      ok = false;
    }
    if (!ok) return false;
  }
  if (options.devices.empty()) {
    error = "no devices given";
    return false;
  }
  // With --json-port 4000 and 5000 in the configuration the result is 4000; without the option it
  // is 5000, and with neither the default from Options stays.
  options.json_port = ports[0].value_or(config_ports[0].value_or(options.json_port));
  options.fastbinary_port = ports[1].value_or(config_ports[1].value_or(options.fastbinary_port));

  // The common faults must be copied before the individual ones are set, or they would overwrite
  // them. With --delay 10 --fault m1:drop=2, m1 both delays and drops while the other devices just
  // delay.
  for (DeviceSpec& device : options.devices) device.faults = common;
  for (const auto& [name, settings] : device_faults) {
    DeviceSpec* device = nullptr;
    for (DeviceSpec& d : options.devices) device = d.name == name ? &d : device;
    if (device == nullptr) {
      error = "fault for unknown device '" + name + "'";
      return false;
    }
    // For "drop=2,delay=50" the pieces start at 0 and 7, and the next start, 16, passes the size
    // of 15 and ends the loop. Letting start equal the size makes an empty list or a trailing
    // comma produce an empty piece, which is then reported as bad.
    for (size_t start = 0; start <= settings.size();) {
      const size_t comma = std::min(settings.find(',', start), settings.size());
      const std::string setting = settings.substr(start, comma - start);
      const size_t equals = setting.find('=');
      if (equals == std::string::npos) {
        error = "bad fault setting '" + setting + "', expected KEY=VALUE";
        return false;
      }
      if (!set_fault(device->faults, setting.substr(0, equals), setting.substr(equals + 1), error)) return false;
      start = comma + 1;
    }
  }
  return true;
}

}  // namespace devsim
