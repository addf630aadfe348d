// The devices that a configuration entry's "type" can name, and how each is created
// and checked: the table is here, beside the device classes it names, so that the
// device base knows none of them.
#include "devices/device_instance.h"

#include "base/config_problems.h"
#include "base/json.h"
#include "devices/imu_device.h"
#include "devices/udp_device.h"

#include <initializer_list>
#include <map>

namespace {

template <class Device>
std::shared_ptr<DeviceInstance> create(const std::string& name, const Json::Value& entry) {
  return DeviceInstance::create<Device>(name, entry);
}

struct DeviceRow {
  const char* type;
  std::shared_ptr<DeviceInstance> (*create)(const std::string& name, const Json::Value& entry);
  void (*check)(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
  bool on_udp;  // reached at its "ip" on the configuration's two device ports
  // Reports a line that a run which creates the device (`created`) would refuse; null for
  // devices without one.
  void (*check_line)(const Json::Value& entry, const std::string& member, bool created, ConfigProblems& problems);
  // Reports the whole-number members start-up refuses before it creates the device; null
  // for devices without any.
  void (*check_whole_numbers)(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
};

// One row per creatable class, compared in this order.
constexpr std::initializer_list<DeviceRow> kDeviceTable = {
    {"MotorV2", create<MotorV2Instance>, MotorV2Instance::check_entry, true, nullptr, nullptr},
    {"Encoder", create<EncoderInstance>, EncoderInstance::check_entry, true, nullptr, nullptr},
    {"IMU", create<IMUInstance>, IMUInstance::check_entry, false, IMUInstance::check_line,
     IMUInstance::check_whole_numbers},
};

const DeviceRow* find_row(const std::string& type) {
  for (const DeviceRow& row : kDeviceTable) {
    if (type == row.type) return &row;
  }
  return nullptr;
}

}  // namespace

bool DeviceInstance::known_type(const std::string& type) { return find_row(type) != nullptr; }

std::shared_ptr<DeviceInstance> DeviceInstance::create_by_json(const std::string& name, const Json::Value& entry) {
  const DeviceRow* row = find_row(Json::get_string(entry, "type", ""));
  return row == nullptr ? nullptr : row->create(name, entry);
}

void DeviceInstance::check_by_json(const std::string& member, const Json::Value& entry, ConfigProblems& problems) {
  if (!entry.isObject()) {
    problems.wrong_type(member);
    return;
  }
  const std::string type_member = member + "/type";
  std::string type;
  try {
    type = Json::get_string(entry, "type", "");
  } catch (const Json::Exception&) {
    problems.wrong_type(type_member);
    return;
  }
  if (!entry.isMember("type")) {
    problems.missing(type_member);
    return;
  }
  const DeviceRow* row = find_row(type);
  if (row == nullptr) {
    problems.wrong_value(type_member, "unknown device type " + json_quoted(type));
    return;
  }
  row->check(entry, member, problems);
}

void DeviceInstance::check_whole_numbers_by_json(const std::string& member, const Json::Value& entry,
                                                 ConfigProblems& problems) {
  const DeviceRow* row = find_row(Json::get_string(entry, "type", ""));
  if (row != nullptr && row->check_whole_numbers != nullptr) row->check_whole_numbers(entry, member, problems);
}

bool DeviceInstance::created_in_mode(const std::string& name, bool use_imu) {
  return use_imu || name.find("IMU") == std::string::npos;
}

void DeviceInstance::check_line_by_json(const std::string& name, const Json::Value& entry, bool use_imu,
                                        ConfigProblems& problems) {
  const DeviceRow* row = find_row(entry["type"].asString());
  if (row == nullptr || row->check_line == nullptr) return;
  row->check_line(entry, "devices/" + name, created_in_mode(name, use_imu), problems);
}

void DeviceInstance::check_addresses(const Json::Value& devices, ConfigProblems& problems) {
  // Every UDP device shares the two ports, so one address is one device. The first
  // device on each address, as "devices/<name>".
  std::map<in_addr_t, std::string> owners;
  for (const std::string& name : devices.getMemberNames()) {
    const Json::Value& entry = devices[name];
    if (!entry.isObject() || !entry["type"].isString() || !entry["ip"].isString()) continue;
    const DeviceRow* row = find_row(entry["type"].asString());
    const std::string ip = entry["ip"].asString();
    const std::optional<in_addr_t> address = orvek::udp::parse_ipv4_address(ip);
    if (row == nullptr || !row->on_udp || !address) continue;
    const std::string member = "devices/" + name;
    if (const std::string why = orvek::udp::not_one_host(*address); !why.empty()) {
      problems.wrong_value(member + "/ip", json_quoted(ip) + " " + why + ": give the device's own address");
      continue;
    }
    const auto [first, added] = owners.emplace(*address, member);
    if (!added) {
      problems.wrong_value(member + "/ip", json_quoted(ip) + " is also the ip of " + first->second +
                                               ": a request for either would reach the same device; give each "
                                               "device its own address");
    }
  }
}
