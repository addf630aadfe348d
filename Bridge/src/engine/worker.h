#pragma once
// engine/ serves the bus: the workers (the templates worker_impl.h and
// response_only_worker_impl.h, the request kinds' tables of workers.h, the factory),
// their exchange loops and poll schedule, the check of a device's reply, the watch on
// the loops' progress, and what every worker shares (global_resources.h: the
// configuration read at start-up with the table of its members, the DDS context, the
// devices, the recorder). It uses devices/, recording/, base/ and dds/.
//
// What the application creates, starts and stops: one worker per configured request kind.

#include <json/json.h>

#include <memory>
#include <string>

class ConfigProblems;
class GlobalResources;

class Worker {
 public:
  virtual ~Worker() = default;
  // The class name, the same word a configuration entry uses to select the worker.
  virtual const char* name() const = 0;
  // Ends every thread of the worker; harmless when it never ran, failed or stopped already.
  virtual void stop() = 0;
  // Starts serving; false when the worker could not start (the reason is printed).
  virtual bool run(std::shared_ptr<GlobalResources> resources) = 0;
};

class WorkerFactory {
 public:
  // The worker the entry's "name" selects, holding its own copy of the entry;
  // empty after a message when there is no name or it is unknown.
  static std::shared_ptr<Worker> create_worker(const Json::Value& entry);
  // Reports what would keep the entry (an object) from making a worker that starts with
  // the configuration's "devices", without creating it; `member` names the entry, as
  // "workers/2".
  static void check_entry(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                          ConfigProblems& problems);
  // Whether create_worker knows the "name".
  static bool known_name(const std::string& name);
  // The device "type" the named worker's requests go to; null for an unknown name.
  static const char* device_type(const std::string& name);
};
