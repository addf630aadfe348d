#pragma once
// XTypes descriptions of the Talvex structs, published in the participant factory's
// type-object registry. Each function fills `type_ids` with the identifiers of its
// struct, registering the struct first when the registry does not know it yet.

#include <fastdds/dds/xtypes/type_representation/TypeObject.hpp>

namespace Talvex {

using TypeIdentifierPair = eprosima::fastdds::dds::xtypes::TypeIdentifierPair;

// Every struct of Talvex.idl, one row each.
#define TALVEX_STRUCTS(ROW) \
  ROW(SystemStateRequest) \
  ROW(SystemStateResponse) \
  ROW(PVCStateRequest) \
  ROW(PVCStateResponse) \
  ROW(PositionControlRequest) \
  ROW(PositionControlResponse) \
  ROW(CurrentControlRequest) \
  ROW(CurrentControlResponse) \
  ROW(MotorControlRequest) \
  ROW(MotorControlResponse) \
  ROW(OperationModeRequest) \
  ROW(OperationModeResponse) \
  ROW(EncoderStateRequest) \
  ROW(EncoderStateResponse) \
  ROW(PIDIMMGetRequest) \
  ROW(PIDIMMGetResponse) \
  ROW(PIDIMMSetRequest) \
  ROW(PIDIMMSetResponse) \
  ROW(IMUStateRequest) \
  ROW(IMUStateResponse) \
  ROW(DeviceActivity) \
  ROW(DeviceStatus) \
  ROW(WorkerCycles) \
  ROW(BridgeStatus) \
  ROW(RobotJointCommand) \
  ROW(RobotCommand) \
  ROW(RobotJointState) \
  ROW(RobotIMUState) \
  ROW(RobotState)

#define TALVEX_DECLARE_TYPE_IDENTIFIER(Struct) void register_##Struct##_type_identifier(TypeIdentifierPair& type_ids);
TALVEX_STRUCTS(TALVEX_DECLARE_TYPE_IDENTIFIER)
#undef TALVEX_DECLARE_TYPE_IDENTIFIER

// Registers every struct. A participant whose registry knows the types of a peer's
// endpoints never asks the peer for them; Fast DDS 3.1 can crash a participant that is
// being deleted while it answers such a request, and our programs discover each other's
// endpoints at any moment, a stopping bridge's included.
void register_Talvex_type_objects();

}  // namespace Talvex
