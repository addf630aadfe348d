/*
 * Gathers the types of the configured devices into a set, asks WorkerFactory which type each
 * worker entry's requests go to, and logs a warning when the set lacks it. Nothing is returned or
 * changed, and malformed entries are passed over without a message.
 */
#include "engine/worker_devices.h"

#include "base/log_event.h"
#include "base/printable_text.h"
#include "engine/worker.h"

#include <set>
#include <string>

void warn_of_workers_without_devices(const Json::Value& config) {
  const Json::Value& devices = config["devices"];
  const Json::Value& workers = config["workers"];
  if (!devices.isObject() || !workers.isArray()) return;
  std::set<std::string> types;
  for (const std::string& name : devices.getMemberNames()) {
    // An entry that is no object is refused after this, by name; it has no type here.
    const Json::Value& device = devices[name];
    if (device.isObject() && device["type"].isString()) types.insert(device["type"].asString());
  }
  for (Json::ArrayIndex i = 0; i < workers.size(); ++i) {
    const Json::Value& entry = workers[i];
    if (!entry.isObject() || !entry["name"].isString()) continue;
    const std::string name = entry["name"].asString();
    const char* type = WorkerFactory::device_type(name);
    // An unknown worker name gives a null type, which must be tested first: count would build a
    // std::string from it.
    if (type == nullptr || types.count(type) != 0) continue;
    log_event(LOG_WARNING, nullptr,
              "Worker workers/%u (%s) has no device to serve: the configuration has no device of type \"%s\"; add "
              "one under \"devices\" or remove the worker\n",
              i, printable_text(name).c_str(), type);
  }
}
