/*
 * Resolves a worker entry's name through one constant table, whose rows hold function pointers for
 * creating and checking that worker and the device type it serves. Creation, checking and the two
 * queries share the same lookup, so they agree on which names exist.
 */
#include "engine/worker.h"

#include "base/config_problems.h"
#include "base/log_event.h"
#include "base/printable_text.h"
#include "dds/request_kinds.h"
#include "engine/robot_cycle_worker.h"
#include "engine/workers.h"

#include <initializer_list>
#include <string>

namespace {

// Gives every worker class one function signature, so that its address fits the table's construct
// column.
template <class ConcreteWorker>
std::shared_ptr<Worker> construct(const Json::Value& entry) {
  return std::make_shared<ConcreteWorker>(entry);
}

// The check of a worker whose entry alone shows what it would refuse.
template <void (*Check)(const Json::Value&, const std::string&, ConfigProblems&)>
void check_entry_alone(const Json::Value& entry, const Json::Value&, const std::string& member,
                       ConfigProblems& problems) {
  Check(entry, member, problems);
}

struct WorkerRow {
  const char* name;
  std::shared_ptr<Worker> (*construct)(const Json::Value& entry);
  void (*check)(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                ConfigProblems& problems);
  const char* device_type;  // the kind of device its requests go to
};

// One row per request kind: its worker <Kind>Worker; then the whole-robot worker, which
// serves no request kind of its own.
#define WORKER_ROW(Kind, kind_name, worker_name, device) \
  {request_kind::Kind::worker, &construct<Kind##Worker>, &check_entry_alone<&Kind##Worker::check_entry>, \
   request_kind::Kind::device_type},
// Each macro row brings its own trailing comma, so the last row follows directly.
// RobotCycleWorker's check needs the devices too and goes in without the adapter.
constexpr std::initializer_list<WorkerRow> kWorkerTable = {
    TALVEX_REQUEST_KINDS(WORKER_ROW)
    {RobotCycleWorker::kName, &construct<RobotCycleWorker>, &RobotCycleWorker::check_entry, "MotorV2"},
};
#undef WORKER_ROW

// The match is exact and case-sensitive. The returned pointer stays valid, since the table lives
// as long as the program.
const WorkerRow* find_row(const std::string& name) {
  for (const WorkerRow& row : kWorkerTable) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<Worker> WorkerFactory::create_worker(const Json::Value& entry) {
  if (!entry.isMember("name")) {
    log_event(LOG_ERR, nullptr, "No member in config during create_worker.\n");
    return nullptr;
  }
  const std::string name = entry["name"].asString();
  log_event(LOG_INFO, nullptr, "Create worker %s\n", name.c_str());
  if (const WorkerRow* row = find_row(name)) return row->construct(entry);
  log_event(LOG_ERR, nullptr, "Unknown worker [%s]\n", printable_text(name).c_str());
  return nullptr;
}

bool WorkerFactory::known_name(const std::string& name) { return find_row(name) != nullptr; }

const char* WorkerFactory::device_type(const std::string& name) {
  const WorkerRow* row = find_row(name);
  return row != nullptr ? row->device_type : nullptr;
}

void WorkerFactory::check_entry(const Json::Value& entry, const Json::Value& devices, const std::string& member,
                                ConfigProblems& problems) {
  const std::string name_member = member + "/name";
  if (!entry.isMember("name")) {
    problems.missing(name_member);
    return;
  }
  std::string name;
  try {
    // asString converts scalars: null becomes "" and 5 becomes "5", and both are then looked up as
    // names. An array or object raises instead and is reported as a wrong type.
    name = entry["name"].asString();
  } catch (const Json::Exception&) {
    problems.wrong_type(name_member);
    return;
  }
  const WorkerRow* row = find_row(name);
  if (row == nullptr) {
    problems.wrong_value(name_member, "unknown worker " + json_quoted(name));
    return;
  }
  // Only a known name gets this far; the worker's own check then adds its problems to the same
  // list.
  row->check(entry, devices, member, problems);
}
