#pragma once
// The bus's request kinds, one row each. The bridge's worker table, the configuration's
// worker members and bridgectl's kinds are all made from this list, so a new kind is
// its message pair in Talvex.idl, their type support and one row here (and its mapping
// in engine/workers.h).
//
// A row: the kind's struct name (the message pair is Talvex::<it>Request and
// <it>Response, the bridge's worker <it>Worker), its topic-style name (bridgectl's
// first name for it and its default topic after the prefix), the worker's name as the
// configuration writes it, and the type of device its requests go to.

#include "dds/TalvexPubSubTypes.h"

#define TALVEX_REQUEST_KINDS(ROW)                                                \
  ROW(SystemState, "system_state", "SystemStateWorker", "MotorV2")                 \
  ROW(PVCState, "pvc_state", "PVCStateWorker", "MotorV2")                          \
  ROW(PositionControl, "position_control", "PositionControlWorker", "MotorV2")     \
  ROW(CurrentControl, "current_control", "CurrentControlWorker", "MotorV2")        \
  ROW(MotorControl, "motor_control", "MotorControlWorker", "MotorV2")              \
  ROW(OperationMode, "operation_mode", "OperationModeWorker", "MotorV2")           \
  ROW(EncoderState, "encoder_state", "EncoderStateWorker", "Encoder")              \
  ROW(PIDIMMGet, "pid_imm_get", "PIDIMMGetWorker", "MotorV2")                      \
  ROW(PIDIMMSet, "pid_imm_set", "PIDIMMSetWorker", "MotorV2")                      \
  ROW(IMUState, "imu_state", "IMUStateWorker", "IMU")

namespace request_kind {

// One struct per kind, for code that takes a kind as a type.
#define TALVEX_REQUEST_KIND_STRUCT(Kind, kind_name, worker_name, device)  \
  struct Kind {                                                           \
    using Request = Talvex::Kind##RequestPubSubType;                      \
    using Response = Talvex::Kind##ResponsePubSubType;                    \
    static constexpr const char* name = kind_name;                        \
    static constexpr const char* worker = worker_name;                    \
    static constexpr const char* device_type = device;                    \
  };
TALVEX_REQUEST_KINDS(TALVEX_REQUEST_KIND_STRUCT)
#undef TALVEX_REQUEST_KIND_STRUCT

struct Names {
  const char* name;
  const char* worker;
  const char* device_type;
};

// The rows' names, in the list's order.
#define TALVEX_REQUEST_KIND_NAMES(Kind, kind_name, worker_name, device) {kind_name, worker_name, device},
inline constexpr Names kAll[] = {TALVEX_REQUEST_KINDS(TALVEX_REQUEST_KIND_NAMES)};
#undef TALVEX_REQUEST_KIND_NAMES

}  // namespace request_kind
