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
    const Json::Value& type = devices[name]["type"];
    if (devices[name].isObject() && type.isString()) types.insert(type.asString());
  }
  for (Json::ArrayIndex i = 0; i < workers.size(); ++i) {
    const Json::Value& entry = workers[i];
    if (!entry.isObject() || !entry["name"].isString()) continue;
    const std::string name = entry["name"].asString();
    const char* type = WorkerFactory::device_type(name);
    if (type == nullptr || types.count(type) != 0) continue;
    log_event(LOG_WARNING, nullptr,
              "Worker workers/%u (%s) has no device to serve: the configuration has no device of type \"%s\"; add "
              "one under \"devices\" or remove the worker\n",
              i, printable_text(name).c_str(), type);
  }
}
