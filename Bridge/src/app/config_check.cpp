/*
 * Checks a configuration file and gathers its problems in one ConfigProblems, whose count is the
 * result. After parsing, each part is checked in turn even when an earlier one had problems, so
 * one run can report them all. Only a file that cannot be parsed, or whose top level is not an
 * object, ends the check early. The workers are checked before the status, because
 * check_status_topic needs the topics that check_workers returns.
 */
#include "app/config_check.h"

#include "app/metrics_config.h"
#include "app/status_config.h"
#include "base/config_problems.h"
#include "base/duplicate_members.h"
#include "base/json.h"
#include "devices/device_instance.h"
#include "devices/wire_form.h"
#include "engine/config_members.h"
#include "engine/global_resources.h"
#include "engine/worker.h"
#include "engine/worker_devices.h"

#include <json/json.h>

#include <map>
#include <optional>
#include <utility>

namespace {

// Called for the exception alone; the string that was read is dropped.
void check_string(const Json::Value& config, const char* member, ConfigProblems& problems) {
  try {
    Json::get_string(config, member, "");
  } catch (const Json::Exception&) {
    problems.wrong_type(member);
  }
}

void check_devices(const Json::Value& config, bool use_imu, ConfigProblems& problems) {
  const Json::Value& devices = config["devices"];
  // A "devices" member of another type is reported in the same way as one that is absent.
  if (!devices.isObject()) {
    problems.missing("devices");
    return;
  }
  for (const std::string& name : devices.getMemberNames()) {
    // The count before and after tells whether this device's entry added a problem. The line check
    // runs only for an entry without one, and it alone depends on the IMU mode.
    const int before = problems.count();
    DeviceInstance::check_by_json("devices/" + name, devices[name], problems);
    if (problems.count() == before) DeviceInstance::check_line_by_json(name, devices[name], use_imu, problems);
  }
  // Looks at all devices together, so it comes after the loop and runs even when single entries
  // had problems.
  DeviceInstance::check_addresses(devices, problems);
}

// The first worker on each topic, as "workers/<index>" and its name: the topic's type
// is that worker's, and a worker of another kind on it is refused at start-up.
using WorkerTopics = std::map<std::string, std::pair<std::string, std::string>>;

std::string topic_prefix(const Json::Value& config) {
  try {
    return Json::get_string(config, "topic_prefix", "");
  } catch (const Json::Exception&) {
    // Reported with the top level.
    return std::string();
  }
}

WorkerTopics check_workers(const Json::Value& config, ConfigProblems& problems) {
  WorkerTopics topics;
  const Json::Value& workers = config["workers"];
  // Start-up reads a string, number or boolean as no workers; a non-empty object is a mistake.
  if (workers.isObject() && !workers.empty()) {
    problems.wrong_type("workers");
    return topics;
  }
  // An empty object also ends here, as no workers.
  if (!workers.isArray()) return topics;
  const std::string prefix = topic_prefix(config);
  for (Json::ArrayIndex i = 0; i < workers.size(); ++i) {
    const std::string member = "workers/" + std::to_string(i);
    const Json::Value& entry = workers[i];
    if (!entry.isObject()) {
      problems.wrong_type(member);
      continue;
    }
    std::string topic;
    // An unreadable topic does not end the entry's check: check_entry still runs, and only the
    // comparison of topics is left out.
    bool readable_topic = true;
    try {
      topic = prefix + Json::get_string(entry, "topic", "");
    } catch (const Json::Exception&) {
      problems.wrong_type(member + "/topic");
      readable_topic = false;
    }
    WorkerFactory::check_entry(entry, config["devices"], member, problems);
    // The type is tested first because asString throws for an array or object, and nothing here
    // would catch it.
    const std::string name = entry["name"].isString() ? entry["name"].asString() : std::string();
    if (!readable_topic || !WorkerFactory::known_name(name)) continue;
    // emplace leaves an existing entry alone, so the first worker keeps the topic. If workers/0
    // and workers/1 share a topic under different names, the problem is reported for workers/1 and
    // names workers/0; a later worker with the name of workers/0 passes.
    const auto [first, added] = topics.emplace(topic, std::make_pair(member, name));
    if (!added && first->second.second != name) {
      problems.wrong_value(member + "/topic", json_quoted(topic) + " is the topic of " + first->second.first + ", a " +
                                                  first->second.second + ": workers of two kinds cannot share it");
    }
  }
  return topics;
}

// Start-up cannot create the status writer on a worker's request or response topic,
// which has the worker's type.
void check_status_topic(const Json::Value& config, const StatusConfig& status, const WorkerTopics& topics,
                        ConfigProblems& problems) {
  if (!status.enabled) return;
  // The prefix applies to the status topic as well. With prefix "r/", the status topic
  // "arm/request" becomes "r/arm/request" and collides with the request side of a worker on
  // "r/arm".
  const std::string topic = topic_prefix(config) + status.topic;
  for (const auto& [worker_topic, worker] : topics) {
    for (const char* side : {"/request", "/response"}) {
      if (worker_topic + side != topic) continue;
      // side + 1 steps over the slash, so the message says "request" or "response".
      problems.wrong_value("bridge_status/topic", json_quoted(topic) + " is the " + (side + 1) + " topic of " +
                                                      worker.first + ", a " + worker.second +
                                                      ": give the status a topic of its own");
    }
  }
}

}  // namespace

int check_config_file(const std::string& path, bool use_imu) {
  ConfigProblems problems(path);
  Json::Value config;
  std::string error;
  std::string text;
  if (!Json::parse_file_complete(path, config, error, text)) {
    problems.unreadable(error);
    return problems.count();
  }
  if (!config.isObject()) {
    problems.unreadable("the top level is not an object");
    return problems.count();
  }
  // Works on the text, because a parsed object holds one value for each name and no longer shows
  // that a name was given twice.
  report_duplicate_members(text, problems);
  report_unknown_members(config, problems);
  // These readers are called for the problems they report; what they read is not used here.
  for (const WireForm& form : kWireForms) read_device_port(config, form, problems);
  check_string(config, "recorder_dump_path", problems);
  read_recording_limits(config, problems);
  read_data_representation(config, problems);
  read_dds_domain(config, problems);
  read_dds_security(config, problems);
  check_devices(config, use_imu, problems);
  check_string(config, "topic_prefix", problems);
  const WorkerTopics topics = check_workers(config, problems);
  // Without a readable status configuration there is no topic to compare, and the comparison is
  // skipped.
  if (const std::optional<StatusConfig> status = read_status_config(config, problems)) {
    check_status_topic(config, *status, topics, problems);
  }
  read_metrics_config(config, problems);
  // After the problems, which are mended first, and only for a file that has none.
  if (problems.count() == 0) warn_of_workers_without_devices(config);
  // 0 means a valid file; run_config_check turns any other count into exit status 1.
  return problems.count();
}
