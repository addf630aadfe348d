#include "engine/config_members.h"

#include "base/config_problems.h"
#include "dds/request_kinds.h"
#include "devices/device_instance.h"
#include "engine/worker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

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
    {Place::TopLevel, nullptr, "recorder_max_file_bytes"},
    {Place::TopLevel, nullptr, "recorder_max_total_bytes"},
    {Place::TopLevel, nullptr, "data_representation"},
    {Place::TopLevel, nullptr, "dds_domain"},
    {Place::TopLevel, nullptr, "dds_security"},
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
    {Place::Worker, request_kind::PVCState::worker, "request_freq"},
    {Place::Worker, request_kind::IMUState::worker, "request_freq"},
};

bool belongs(const KnownMember& row, Place place, const std::string& kind) {
  return row.place == place && (row.kind == nullptr || kind == row.kind);
}

bool known(Place place, const std::string& kind, const std::string& name) {
  for (const KnownMember& row : kKnownMembers) {
    if (belongs(row, place, kind) && name == row.name) return true;
  }
  return false;
}

// Edits (insert, delete, replace a character; letter case ignored) from `a` to `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known member of this place that `name` is a typo of: at most two edits away, and
// no more than a third of its length, so that short names do not match by chance.
std::string nearest_member(Place place, const std::string& kind, const std::string& name) {
  std::string nearest;
  size_t best = 3;
  for (const KnownMember& row : kKnownMembers) {
    if (!belongs(row, place, kind)) continue;
    const size_t distance = edit_distance(name, row.name);
    if (distance < best && distance * 3 <= std::strlen(row.name)) {
      best = distance;
      nearest = row.name;
    }
  }
  return nearest;
}

void report_members(const Json::Value& object, Place place, const std::string& kind, const std::string& where,
                    ConfigProblems& problems) {
  for (const std::string& name : object.getMemberNames()) {
    if (!known(place, kind, name)) problems.unknown(where + name, nearest_member(place, kind, name));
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
