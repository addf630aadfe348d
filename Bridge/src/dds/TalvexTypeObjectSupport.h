#pragma once
// XTypes descriptions of the Talvex structs, published in the participant factory's
// type-object registry. Each function fills `type_ids` with the identifiers of its
// struct, registering the struct first when the registry does not know it yet.

#include <fastdds/dds/xtypes/type_representation/TypeObject.hpp>

namespace Talvex {

using TypeIdentifierPair = eprosima::fastdds::dds::xtypes::TypeIdentifierPair;

void register_SystemStateRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_SystemStateResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_PVCStateRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_PVCStateResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_PositionControlRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_PositionControlResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_CurrentControlRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_CurrentControlResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_MotorControlRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_MotorControlResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_OperationModeRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_OperationModeResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_EncoderStateRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_EncoderStateResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_PIDIMMGetRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_PIDIMMGetResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_PIDIMMSetRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_PIDIMMSetResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_IMUStateRequest_type_identifier(TypeIdentifierPair& type_ids);
void register_IMUStateResponse_type_identifier(TypeIdentifierPair& type_ids);
void register_DeviceActivity_type_identifier(TypeIdentifierPair& type_ids);
void register_DeviceStatus_type_identifier(TypeIdentifierPair& type_ids);
void register_WorkerCycles_type_identifier(TypeIdentifierPair& type_ids);
void register_BridgeStatus_type_identifier(TypeIdentifierPair& type_ids);
void register_RobotJointCommand_type_identifier(TypeIdentifierPair& type_ids);
void register_RobotCommand_type_identifier(TypeIdentifierPair& type_ids);
void register_RobotJointState_type_identifier(TypeIdentifierPair& type_ids);
void register_RobotIMUState_type_identifier(TypeIdentifierPair& type_ids);
void register_RobotState_type_identifier(TypeIdentifierPair& type_ids);

}  // namespace Talvex
