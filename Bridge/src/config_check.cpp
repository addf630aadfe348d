/*
 * Parses a configuration file and runs the checks over it, gathering what they find in one
 * ConfigProblems whose count is the result. An unreadable file or a root that is not an object
 * ends the run at once, since the later checks look members up by name. After that, a problem in
 * one section does not keep the others from being checked.
 */
#include "config_check.h"

#include "config_problems.h"
#include "device_instance.h"
#include "global_resources.h"
#include "json.h"
#include "status_config.h"
#include "worker.h"

#include <json/json.h>

namespace {

void check_device_port(const Json::Value& config, const char* member, int default_port, ConfigProblems& problems) {
  try {
    // The default stands in only for an absent member. An explicit null converts to 0 and is
    // reported as out of range, while the string "8080x" reads as 8080 and passes.
    const int port = Json::to_int(config.get(member, default_port));
    if (port < 1 || port > 65535) problems.wrong_value(member, std::to_string(port) + " is not a port (1-65535)");
  } catch (const Json::Exception&) {
    problems.wrong_type(member);
  }
}

void check_string(const Json::Value& config, const char* member, ConfigProblems& problems) {
  try {
    // Called only for its exception: numbers and booleans convert to text and pass, arrays and
    // objects raise.
    Json::get_string(config, member, "");
  } catch (const Json::Exception&) {
    problems.wrong_type(member);
  }
}

void check_devices(const Json::Value& config, ConfigProblems& problems) {
  // Lookup in a const value gives null for an absent member, so absent and wrongly typed devices
  // get the same report.
  const Json::Value& devices = config["devices"];
  if (!devices.isObject()) {
    problems.missing("devices");
    return;
  }
  for (const std::string& name : devices.getMemberNames()) {
    DeviceInstance::check_by_json("devices/" + name, devices[name], problems);
  }
}

void check_workers(const Json::Value& config, ConfigProblems& problems) {
  const Json::Value& workers = config["workers"];
  // Start-up reads a string, number or boolean as no workers; a non-empty object is a mistake.
  if (workers.isObject() && !workers.empty()) {
    problems.wrong_type("workers");
    return;
  }
  // An absent or null member and an empty object also end here, without a problem.
  if (!workers.isArray()) return;
  for (Json::ArrayIndex i = 0; i < workers.size(); ++i) {
    const std::string member = "workers/" + std::to_string(i);
    const Json::Value& entry = workers[i];
    if (!entry.isObject()) {
      problems.wrong_type(member);
      continue;
    }
    try {
      Json::get_string(entry, "topic", "");
    } catch (const Json::Exception&) {
      problems.wrong_type(member + "/topic");
    }
    WorkerFactory::check_entry(entry, member, problems);
  }
}

}  // namespace

int check_config_file(const std::string& path) {
  ConfigProblems problems(path);
  Json::Value config;
  std::string error;
  if (!Json::parse_file_complete(path, config, error)) {
    problems.unreadable(error);
    return problems.count();
  }
  if (!config.isObject()) {
    problems.unreadable("the top level is not an object");
    return problems.count();
  }
  check_device_port(config, "protocol_json_port", kDefaultJsonPort, problems);
  check_device_port(config, "protocol_fastbinary_port", kDefaultFastBinaryPort, problems);
  check_string(config, "recorder_dump_path", problems);
  read_data_representation(config, problems);
  check_devices(config, problems);
  check_string(config, "topic_prefix", problems);
  check_workers(config, problems);
  read_status_config(config, problems);
  return problems.count();
}
