#include "kinds.h"

#include "commands.h"
#include "dds/TalvexPubSubTypes.h"

namespace bridgectl {

namespace {

template <class RequestPubSubType, class ResponsePubSubType>
class Operations : public KindOperations {
 public:
  std::vector<FieldInfo> request_fields() const override {
    return bridgectl::request_fields<typename RequestPubSubType::type>();
  }
  FieldResult check_field(const std::string& name, const std::string& text) const override {
    typename RequestPubSubType::type request;
    return set_request_field(request, name, text);
  }
  int call(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    return run_call<RequestPubSubType, ResponsePubSubType>(std::move(context), invocation);
  }
  int echo(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    return run_echo<RequestPubSubType, ResponsePubSubType>(std::move(context), invocation);
  }
  int hz(std::shared_ptr<orvek::dds::Context> context, const Invocation& invocation) const override {
    return run_hz<RequestPubSubType, ResponsePubSubType>(std::move(context), invocation);
  }
};

template <class RequestPubSubType, class ResponsePubSubType>
Kind kind(const char* name, const char* worker) {
  return {name, worker, std::make_shared<Operations<RequestPubSubType, ResponsePubSubType>>()};
}

}  // namespace

const std::vector<Kind>& kinds() {
  using namespace Talvex;
  static const std::vector<Kind> table = {
      kind<SystemStateRequestPubSubType, SystemStateResponsePubSubType>("system_state", "SystemStateWorker"),
      kind<PVCStateRequestPubSubType, PVCStateResponsePubSubType>("pvc_state", "PVCStateWorker"),
      kind<PositionControlRequestPubSubType, PositionControlResponsePubSubType>("position_control",
                                                                                "PositionControlWorker"),
      kind<CurrentControlRequestPubSubType, CurrentControlResponsePubSubType>("current_control",
                                                                              "CurrentControlWorker"),
      kind<MotorControlRequestPubSubType, MotorControlResponsePubSubType>("motor_control", "MotorControlWorker"),
      kind<OperationModeRequestPubSubType, OperationModeResponsePubSubType>("operation_mode",
                                                                            "OperationModeWorker"),
      kind<EncoderStateRequestPubSubType, EncoderStateResponsePubSubType>("encoder_state", "EncoderStateWorker"),
      kind<PIDIMMGetRequestPubSubType, PIDIMMGetResponsePubSubType>("pid_imm_get", "PIDIMMGetWorker"),
      kind<PIDIMMSetRequestPubSubType, PIDIMMSetResponsePubSubType>("pid_imm_set", "PIDIMMSetWorker"),
      kind<IMUStateRequestPubSubType, IMUStateResponsePubSubType>("imu_state", "IMUStateWorker"),
  };
  return table;
}

const Kind* find_kind(const std::string& name) {
  for (const Kind& kind : kinds()) {
    if (name == kind.name || name == kind.worker) return &kind;
  }
  return nullptr;
}

}  // namespace bridgectl
