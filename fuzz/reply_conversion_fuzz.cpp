// Feeds arbitrary reply text to every worker's reply conversion the way the engine
// does: a text that parses to null is "Parse response failed"; a Json::Exception
// from the conversion means the same; any other exception escaping, or a crash, is a
// bug. A converted response must come from the request's target and carry each read
// key that holds a value of its member's own kind unchanged.

#include "base/json.h"
#include "engine/workers.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_member(const Json::Value& value, const std::string& member) {
  if (value.isNull()) require(member.empty());
  if (value.isString()) require(member == value.asString());
}

void check_member(const Json::Value& value, float member) {
  if (value.isNull()) require(member == 0.0f);
  if (value.isNumeric()) {
    const float expected = value.asFloat();
    require(std::memcmp(&expected, &member, sizeof member) == 0);
  }
}

void check_member(const Json::Value& value, std::int32_t member) {
  if (value.isNull()) require(member == 0);
  if (value.isInt()) require(member == value.asInt());
}

void check_member(const Json::Value& value, std::uint32_t member) {
  if (value.isNull()) require(member == 0);
  if (value.isUInt()) require(member == value.asUInt());
}

template <class ConcreteWorker, class Mapping>
void convert(const Json::Value& reply) {
  static ConcreteWorker worker{Json::Value(Json::objectValue)};
  typename ConcreteWorker::Request request{};
  request.target = "Joint_1";
  typename ConcreteWorker::Response response;
  try {
    response = worker.response_json_to_message(request, reply);
  } catch (const Json::Exception&) {
    return;  // the engine's "Parse response failed"
  }
  require(response.source == request.target);
  require(reply.isObject());
  std::apply([&](const auto&... field) { (check_member(reply[field.key], response.*(field.member)), ...); },
             Mapping::reply_fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json::Value reply = Json::parse_string(std::string(reinterpret_cast<const char*>(data), size));
  if (reply.isNull()) return 0;
  using namespace worker_mapping;
  convert<SystemStateWorker, SystemState>(reply);
  convert<PVCStateWorker, PVCState>(reply);
  convert<PositionControlWorker, PositionControl>(reply);
  convert<CurrentControlWorker, CurrentControl>(reply);
  convert<MotorControlWorker, MotorControl>(reply);
  convert<OperationModeWorker, OperationMode>(reply);
  convert<EncoderStateWorker, EncoderState>(reply);
  convert<PIDIMMGetWorker, PIDIMMGet>(reply);
  convert<PIDIMMSetWorker, PIDIMMSet>(reply);
  convert<IMUStateWorker, IMUState>(reply);
  return 0;
}
