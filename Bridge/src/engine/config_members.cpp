/*
 * Holds one table of the configuration members the bridge reads and uses it both to document them
 * and to find unknown ones. report_unknown_members() walks the configuration section by section,
 * and entry_kind() settles which device type or worker an entry is. report_members() then looks
 * each name up in the table and asks nearest_member() for a likely intended spelling. Both uses
 * read the rows through known_members(), which builds them once, so a member added to the table is
 * accepted and documented together.
 */
#include "engine/config_members.h"

#include "base/config_problems.h"
#include "dds/request_kinds.h"
#include "devices/device_instance.h"
#include "devices/wire_form.h"
#include "engine/worker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The object a member sits in. Names are looked up per place because the same one can occur in
// several: "enabled" belongs to both Status and Metrics.
enum class Place { TopLevel, Status, Metrics, Device, Worker, Watchdog };

// Only place, kind and name decide whether a member is known; the remaining texts go to
// documented_members() and enforce nothing here. The row does not own its texts, so they must live
// as long as the table.
struct KnownMember {
  Place place;
  const char* kind;  // in an entry: the device "type" or worker "name" it belongs to; nullptr: any
  const char* name;
  // As docs/configuration.md lists it: the kind of its JSON value, its value when absent
  // ("required" when the check refuses its absence), what it is for.
  const char* value_kind;
  const char* default_value;
  const char* description;
};

// Every member the bridge reads, one row each; the device ports are the wire forms'
// (known_members adds them).
constexpr KnownMember kOwnMembers[] = {
    {Place::TopLevel, nullptr, "devices",
     "object", "required", "the devices, by name: a request names its device in its target"},
    {Place::TopLevel, nullptr, "workers",
     "list", "no workers", "the workers to start, one entry each, in this order"},
    {Place::TopLevel, nullptr, "topic_prefix",
     "text", "empty", "put in front of every worker's topic and of the status topic"},
    {Place::TopLevel, nullptr, "recorder_dump_path",
     "text", "no recording", "the file every exchange with a motor driver or encoder is recorded in"},
    {Place::TopLevel, nullptr, "recorder_max_file_bytes",
     "integer", "1073741824", "the most bytes one recording file takes before a new one is begun, from 1024"},
    {Place::TopLevel, nullptr, "recorder_max_total_bytes",
     "integer", "4294967296",
     "the most bytes the current and the kept recordings take together, no less than one file"},
    {Place::TopLevel, nullptr, "data_representation",
     "text", "XCDR1", "the encoding of every response the bridge writes: XCDR1 or XCDR2"},
    {Place::TopLevel, nullptr, "dds_domain",
     "integer", "0", "the DDS domain of the bridge's participant, 0 to 232"},
    {Place::TopLevel, nullptr, "dds_security",
     "text", "optional",
     "required: start-up refuses a DDS profile without authentication, access control and encryption"},
    {Place::TopLevel, nullptr, "bridge_status",
     "object", "topic bridge_status, period_ms 1000, enabled true",
     "the status on the bus: its topic after the prefix, its period (100 to 60000 ms), or none"},
    {Place::TopLevel, nullptr, "metrics",
     "object", "enabled false, listen_address 127.0.0.1:9464",
     "the bridge's figures for Prometheus: on or off, the address it serves them on (see docs/metrics.md)"},

    {Place::Status, nullptr, "topic",
     "text", "bridge_status", "the status topic, after the prefix"},
    {Place::Status, nullptr, "period_ms",
     "integer", "1000", "milliseconds from one status to the next, 100 to 60000"},
    {Place::Status, nullptr, "enabled",
     "boolean", "true", "false publishes no status"},

    {Place::Metrics, nullptr, "enabled",
     "boolean", "false", "true serves the figures for Prometheus"},
    {Place::Metrics, nullptr, "listen_address",
     "text", "127.0.0.1:9464", "the IPv4 address and port the figures are served on"},
    {Place::Metrics, nullptr, "beyond_loopback",
     "boolean", "false", "true lets listen_address be outside 127.0.0.0/8"},

    {Place::Device, nullptr, "type",
     "text", "required", "MotorV2, Encoder or IMU"},
    {Place::Device, "MotorV2", "ip",
     "text", "required", "the motor driver's own IPv4 address, dotted decimal"},
    {Place::Device, "Encoder", "ip",
     "text", "required", "the encoder's own IPv4 address, dotted decimal"},
    {Place::Device, "IMU", "serial_port",
     "text", "required", "the IMU's serial line: a path under /dev, or a name looked up there"},
    {Place::Device, "IMU", "baud_rate",
     "integer", "required", "9600, 115200, 230400, 460800 or 921600"},
    {Place::Device, "IMU", "sleep_microseconds",
     "integer", "0", "the pause after each of the five reads of an exchange that found no new frame"},
    {Place::Device, "IMU", "optional",
     "boolean", "false", "true lets the bridge start and run while the serial line is not there"},

    {Place::Worker, nullptr, "name",
     "text", "required", "the worker's request kind, as SystemStateWorker or PVCStateWorker"},
    {Place::Worker, nullptr, "topic",
     "text", "empty", "the topic after the prefix; requests come on its /request, responses go on its /response"},
    {Place::Worker, nullptr, "protocol",
     "text", "Json", "Json or FastBinary, the form of its exchanges (only the PVC state has a FastBinary form)"},
    {Place::Worker, request_kind::PVCState::worker, "request_freq",
     "integer", "0", "polls of every MotorV2 device per second; 0 polls again as soon as the devices answer"},
    {Place::Worker, request_kind::IMUState::worker, "request_freq",
     "integer", "0", "polls of every IMU per second; 0 polls again as soon as the IMU answers"},
    {Place::Worker, "RobotCycleWorker", "joints",
     "list", "required", "the names of the MotorV2 devices the worker commands and reads, each once"},
    {Place::Worker, "RobotCycleWorker", "state_freq",
     "integer", "0", "states per second while no command comes, from polls of every joint; 0: none"},
    {Place::Worker, "RobotCycleWorker", "imu",
     "text", "none", "the IMU device whose newest frame, with its age, each state carries; none: no IMU in the states"},
    {Place::Worker, "RobotCycleWorker", "watchdog",
     "object", "off", "once commands came, the safe command every joint is sent when none comes in time"},

    {Place::Watchdog, nullptr, "timeout_ms",
     "integer", "required", "milliseconds without a command before the safe command is sent, 1 to 60000"},
    {Place::Watchdog, nullptr, "safe_command",
     "text", "required",
     "hold_position (the last commanded position, no feed-forward), zero_current, control_word or mode_of_operation"},
    {Place::Watchdog, nullptr, "control_word",
     "integer", "required by safe_command control_word",
     "the control word sent, -2147483648 to 2147483647; refused with any other safe_command"},
    {Place::Watchdog, nullptr, "mode_of_operation",
     "integer", "required by safe_command mode_of_operation",
     "the mode of operation sent, -2147483648 to 2147483647; refused with any other safe_command"},
};

// Each wire form's port member is read at the top level, and in a device entry, where
// the top level's port replaces it before the device is created.
const std::vector<KnownMember>& known_members() {
  // The rows keep c_str() pointers into these strings. Appending to a deque leaves its existing
  // elements where they are, whereas a vector could move them and leave the pointers dangling.
  // Being declared first, it also outlives `members`.
  static std::deque<std::string> texts;
  static const std::vector<KnownMember> members = [] {
    std::vector<KnownMember> rows(std::begin(kOwnMembers), std::end(kOwnMembers));
    // Each form adds two rows after the fixed ones. For the Json form the top-level row is
    // "protocol_json_port" with the default text "2333".
    for (const WireForm& form : kWireForms) {
      const std::string& port = texts.emplace_back(std::to_string(form.default_port));
      const std::string& use = texts.emplace_back(std::string("every motor driver's and encoder's UDP port for ") +
                                                  form.name + " exchanges, 1 to 65535");
      rows.push_back({Place::TopLevel, nullptr, form.port_member, "integer", port.c_str(), use.c_str()});
      // The null kind makes the port member known in a device entry of any type, an IMU's
      // included.
      rows.push_back({Place::Device, nullptr, form.port_member, "integer", "the top level's",
                      "replaced by the top level's before the device is created"});
    }
    return rows;
  }();
  return members;
}

// A row without a kind fits every entry of its place, while one with a kind fits only that kind.
// So "ip" is known in a MotorV2 entry but not in an IMU entry.
bool belongs(const KnownMember& row, Place place, const std::string& kind) {
  return row.place == place && (row.kind == nullptr || kind == row.kind);
}

bool known(Place place, const std::string& kind, const std::string& name) {
  for (const KnownMember& row : known_members()) {
    // The comparison is exact, letter case included: "Type" is unknown, though nearest_member()
    // then offers "type" at distance 0.
    if (belongs(row, place, kind) && name == row.name) return true;
  }
  return false;
}

// Edits (insert, delete, replace a character; letter case ignored) from `a` to `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
  // One row of the distance table is enough. After round i, row[j] is the distance from the first
  // i characters of `a` to the first j of `b`; the starting row is for an empty `a`, where j
  // insertions are needed.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value at j - 1, which the loop overwrites before the next column
    // needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The casts matter for bytes above 127: where char is signed they are negative, and
      // std::tolower is undefined for such values.
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The cheapest of dropping a character of `a`, inserting one of `b`, or pairing the two,
      // which is free when they match.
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
  // Starting at 3 admits distances up to 2. As only a smaller distance replaces the best, the
  // earlier row wins a tie.
  size_t best = 3;
  for (const KnownMember& row : known_members()) {
    if (!belongs(row, place, kind)) continue;
    const size_t distance = edit_distance(name, row.name);
    // The length is that of the known name. "joint" is one edit from "joints", and 3 <= 6 accepts
    // it; "id" is one edit from "ip", but 3 > 2 rejects it, so "ip" is offered only for a
    // difference in letter case.
    if (distance < best && distance * 3 <= std::strlen(row.name)) {
      best = distance;
      nearest = row.name;
    }
  }
  // Empty when no name is near enough; the unknown member is reported all the same.
  return nearest;
}

// `where` is put directly in front of the name, so it must be empty or end in a slash. Callers
// pass an object, as other kinds of value have no member names to list.
void report_members(const Json::Value& object, Place place, const std::string& kind, const std::string& where,
                    ConfigProblems& problems) {
  for (const std::string& name : object.getMemberNames()) {
    if (!known(place, kind, name)) problems.unknown(where + name, nearest_member(place, kind, name));
  }
}

// The entry's kind, when it is a text that names a device type or a worker.
bool entry_kind(const Json::Value& entry, Place place, std::string& kind) {
  const char* key = place == Place::Device ? "type" : "name";
  // The object test must come first, since looking up a member by name in a text or a number is an
  // error in the JSON library.
  if (!entry.isObject() || !entry[key].isString()) return false;
  kind = entry[key].asString();
  // `kind` has been assigned even when this returns false, so callers use it only after true.
  return place == Place::Device ? DeviceInstance::known_type(kind) : WorkerFactory::known_name(kind);
}

const char* place_text(Place place) {
  switch (place) {
    case Place::TopLevel: return "top level";
    case Place::Status: return "bridge_status";
    case Place::Metrics: return "metrics";
    case Place::Device: return "device";
    case Place::Worker: return "worker";
    case Place::Watchdog: return "worker RobotCycleWorker, in watchdog";
  }
  // Reached only by a value outside the enumeration, as the switch returns for each place.
  return "";
}

}  // namespace

// The rows come in table order, with the wire forms' port members last.
std::vector<DocumentedMember> documented_members() {
  std::vector<DocumentedMember> rows;
  for (const KnownMember& row : known_members()) {
    std::string where = place_text(row.place);
    // Gives, for instance, "device of type IMU" or "worker RobotCycleWorker"; a row for any kind
    // keeps the bare place.
    if (row.kind != nullptr) where += std::string(row.place == Place::Device ? " of type " : " ") + row.kind;
    rows.push_back({where, row.name, row.value_kind, row.default_value, row.description});
  }
  return rows;
}

void report_unknown_members(const Json::Value& config, ConfigProblems& problems) {
  // The empty kind is enough here because no top-level row is tied to one; the same holds for the
  // status, metrics and watchdog rows.
  report_members(config, Place::TopLevel, "", "", problems);
  const Json::Value& status = config["bridge_status"];
  // A section that is absent reads as null and one of another type is no object, so both are
  // passed over here without a report.
  if (status.isObject()) report_members(status, Place::Status, "", "bridge_status/", problems);
  const Json::Value& metrics = config["metrics"];
  if (metrics.isObject()) report_members(metrics, Place::Metrics, "", "metrics/", problems);
  const Json::Value& devices = config["devices"];
  if (devices.isObject()) {
    for (const std::string& name : devices.getMemberNames()) {
      std::string kind;
      // Which members belong depends on the type, so an entry whose type is absent or unknown is
      // skipped whole instead of having its members reported. The device names themselves are free
      // and not checked.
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
        // Workers have no key of their own, so the path uses their position from 0: a misspelt
        // "joint" in the first entry is reported as "workers/0/joint".
        const std::string where = "workers/" + std::to_string(i) + "/";
        report_members(workers[i], Place::Worker, kind, where, problems);
        const Json::Value& watchdog = workers[i]["watchdog"];
        // In any other worker "watchdog" is itself an unknown member, already reported by the call
        // above, so its contents are not looked into.
        if (kind == "RobotCycleWorker" && watchdog.isObject()) {
          report_members(watchdog, Place::Watchdog, "", where + "watchdog/", problems);
        }
      }
    }
  }
}
