/*
 * Turns a worker's config entry into the matching concrete worker by looking its name up in a
 * fixed table of construction functions. The worker is only built here; its run() starts it.
 */
#include "worker.h"

#include "workers.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

// Gives every worker's construction one signature, since the address of a constructor itself
// cannot be taken and stored in a WorkerRow.
template <class ConcreteWorker>
std::shared_ptr<Worker> construct(const Json::Value& entry) {
  return std::make_shared<ConcreteWorker>(entry);
}

struct WorkerRow {
  const char* name;
  std::shared_ptr<Worker> (*construct)(const Json::Value& entry);
};

// One row per concrete worker, compared in this order.
constexpr std::initializer_list<WorkerRow> kWorkerTable = {
    {"SystemStateWorker", &construct<SystemStateWorker>},
    {"PVCStateWorker", &construct<PVCStateWorker>},
    {"PositionControlWorker", &construct<PositionControlWorker>},
    {"CurrentControlWorker", &construct<CurrentControlWorker>},
    {"MotorControlWorker", &construct<MotorControlWorker>},
    {"OperationModeWorker", &construct<OperationModeWorker>},
    {"EncoderStateWorker", &construct<EncoderStateWorker>},
    {"IMUStateWorker", &construct<IMUStateWorker>},
    {"PIDIMMSetWorker", &construct<PIDIMMSetWorker>},
    {"PIDIMMGetWorker", &construct<PIDIMMGetWorker>},
};

}  // namespace

std::shared_ptr<Worker> WorkerFactory::create_worker(const Json::Value& entry) {
  if (!entry.isMember("name")) {
    printf("No member in config during create_worker.\n");
    return nullptr;
  }
  // A null name reads as "", which matches no row; an array or object makes asString() throw
  // Json::LogicError.
  const std::string name = entry["name"].asString();
  printf("Create worker %s\n", name.c_str());
  for (const WorkerRow& row : kWorkerTable) {
    // The match is exact and case-sensitive: "systemstateworker" finds no row, and the caller gets
    // nullptr.
    if (name == row.name) return row.construct(entry);
  }
  printf("Unknown worker [%s]\n", name.c_str());
  return nullptr;
}
