/*
 * Turns a configuration entry into a device, or into reports of what is wrong with it, through one
 * table keyed by the entry's "type". Creating and checking look the type up in the same way, so
 * both know the same types. The rest is behaviour the devices share: reading protocol names,
 * keeping the recorder, and a blocking exchange stamped with its arrival time.
 */
#include "device_instance.h"

#include "config_problems.h"
#include "imu_device.h"
#include "json.h"
#include "udp_device.h"
#include "wall_clock.h"

#include <initializer_list>

namespace {

template <class Device>
std::shared_ptr<DeviceInstance> create(const std::string& name, const Json::Value& entry) {
  return DeviceInstance::create<Device>(name, entry);
}

struct DeviceRow {
  const char* type;
  std::shared_ptr<DeviceInstance> (*create)(const std::string& name, const Json::Value& entry);
  void (*check)(const Json::Value& entry, const std::string& member, ConfigProblems& problems);
};

// One row per creatable class, compared in this order.
constexpr std::initializer_list<DeviceRow> kDeviceTable = {
    {"MotorV2", create<MotorV2Instance>, MotorV2Instance::check_entry},
    {"Encoder", create<EncoderInstance>, EncoderInstance::check_entry},
    {"IMU", create<IMUInstance>, IMUInstance::check_entry},
};

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid for the whole run.
const DeviceRow* find_row(const std::string& type) {
  for (const DeviceRow& row : kDeviceTable) {
    if (type == row.type) return &row;
  }
  return nullptr;
}

}  // namespace

// Leaves `protocol` untouched when it returns false, as for "json" in lower case.
bool udp_protocol_from_name(const std::string& name, UDPProtocol& protocol) {
  if (name == "Json") {
    protocol = UDPProtocol::Json;
  } else if (name == "FastBinary") {
    protocol = UDPProtocol::FastBinary;
  } else {
    return false;
  }
  return true;
}

// The time is taken once sendrecv() has returned, whether or not the exchange brought a reply.
DeviceReply DeviceInstance::exchange(const std::string& request, UDPProtocol protocol) {
  DeviceReply reply;
  reply.bytes = sendrecv(request, protocol);
  reply.arrival_ns = get_current_timestamp();
  return reply;
}

bool DeviceInstance::known_type(const std::string& type) { return find_row(type) != nullptr; }

void DeviceInstance::set_recorder(const std::shared_ptr<MessageRecorder>& recorder) { recorder_ = recorder; }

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
  // Tested before the lookup: an absent type was read as "" above and would otherwise be reported
  // as an unknown type instead of a missing one.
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
