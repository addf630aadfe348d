#include "engine/config_members.h"

#include "base/config_problems.h"
#include "devices/device_instance.h"
#include "engine/worker.h"

#include <cstring>
#include <string>

namespace {

enum class Place { TopLevel, Device, Worker };

struct KnownMember {
  Place place;
  const char* kind;  // in an entry: the device "type" or worker "name" it belongs to; nullptr: any
  const char* name;
};

// Every member the bridge reads, one row each.
constexpr KnownMember kKnownMembers[] = {
    {Place::TopLevel, nullptr, "devices"},
    {Place::TopLevel, nullptr, "workers"},
    {Place::TopLevel, nullptr, "topic_prefix"},
    {Place::TopLevel, nullptr, "protocol_json_port"},
    {Place::TopLevel, nullptr, "protocol_fastbinary_port"},
    {Place::TopLevel, nullptr, "recorder_dump_path"},
    {Place::TopLevel, nullptr, "data_representation"},
    {Place::TopLevel, nullptr, "dds_domain"},
    {Place::TopLevel, nullptr, "bridge_status"},

    {Place::Device, nullptr, "type"},
    // Replaced by the top level's ports before the device is created.
    {Place::Device, nullptr, "protocol_json_port"},
    {Place::Device, nullptr, "protocol_fastbinary_port"},
    {Place::Device, "MotorV2", "ip"},
    {Place::Device, "Encoder", "ip"},
    {Place::Device, "IMU", "serial_port"},
    {Place::Device, "IMU", "baud_rate"},
    {Place::Device, "IMU", "sleep_microseconds"},
    {Place::Device, "IMU", "optional"},

    {Place::Worker, nullptr, "name"},
    {Place::Worker, nullptr, "topic"},
    {Place::Worker, nullptr, "protocol"},
    {Place::Worker, "PVCStateWorker", "request_freq"},
    {Place::Worker, "IMUStateWorker", "request_freq"},
};

bool known(Place place, const std::string& kind, const std::string& name) {
  for (const KnownMember& row : kKnownMembers) {
    if (row.place == place && name == row.name && (row.kind == nullptr || kind == row.kind)) return true;
  }
  return false;
}

void report_members(const Json::Value& object, Place place, const std::string& kind, const std::string& where,
                    ConfigProblems& problems) {
  for (const std::string& name : object.getMemberNames()) {
    if (!known(place, kind, name)) problems.unknown(where + name);
  }
}

// The entry's kind, when it is a text that names a device type or a worker.
bool entry_kind(const Json::Value& entry, Place place, std::string& kind) {
  const char* key = place == Place::Device ? "type" : "name";
  if (!entry.isObject() || !entry[key].isString()) return false;
  kind = entry[key].asString();
  return place == Place::Device ? DeviceInstance::known_type(kind) : WorkerFactory::known_name(kind);
}

}  // namespace

void report_unknown_members(const Json::Value& config, ConfigProblems& problems) {
  report_members(config, Place::TopLevel, "", "", problems);
  const Json::Value& devices = config["devices"];
  if (devices.isObject()) {
    for (const std::string& name : devices.getMemberNames()) {
      std::string kind;
      if (entry_kind(devices[name], Place::Device, kind)) {
        report_members(devices[name], Place::Device, kind, "devices/" + name + "/", problems);
      }
    }
  }
  const Json::Value& workers = config["workers"];
  if (workers.isArray()) {
    for (Json::ArrayIndex i = 0; i < workers.size(); ++i) {
      std::string kind;
      if (entry_kind(workers[i], Place::Worker, kind)) {
        report_members(workers[i], Place::Worker, kind, "workers/" + std::to_string(i) + "/", problems);
      }
    }
  }
}
