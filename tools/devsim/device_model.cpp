/*
 * Answers one device's requests from a few joint values, as compact JSON or as a fixed-size binary
 * read-out. A JSON request is parsed, matched by method and target against a route table and
 * handed to a member handler, which reads or changes the fields and returns the reply document.
 * The binary path bypasses the table and changes nothing, so a motor's read-out shows what the
 * latest JSON set-point stored.
 */
#include "device_model.h"

#include "base/json.h"

#include <cstdint>
#include <cstring>

namespace devsim {

namespace {

constexpr char kReadOut = 0x1A;
constexpr double kEncoderAngle = 45.0;
constexpr double kDegreesPerRadian = 57.29577951308232;

Json::Value status(const char* text) {
  Json::Value reply(Json::objectValue);
  reply["status"] = text;
  return reply;
}

// Most significant byte first, whatever the host's byte order: 1.0f has the bits 0x3F800000 and
// goes out as 3F 80 00 00. The memcpy gets at the bits without breaking the aliasing rules.
void append_big_endian(std::string& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

}  // namespace

const DeviceModel::Route DeviceModel::kRoutes[] = {
    {"GET", "/state", false, &DeviceModel::get_state},
    {"GET", "/measured", false, &DeviceModel::get_measured},
    {"GET", "/pid_param_imm", true, &DeviceModel::get_gains},
    {"SET", "/pid_param_imm", true, &DeviceModel::set_gains},
    {"SET", "/control_word", true, &DeviceModel::set_control_word},
    {"SET", "/mode_of_operation", true, &DeviceModel::set_mode},
    {"SET", "/position_control", true, &DeviceModel::set_position},
    {"SET", "/current_control", true, &DeviceModel::set_current},
};

std::string DeviceModel::answer_json(const std::string& request) {
  // Polls repeat one read while nothing changes the joint: its reply is kept until a
  // request of another text comes.
  if (!read_request_.empty() && request == read_request_) return read_reply_;
  // Cleared before anything can fail or change a field, so GET, SET, GET computes the second read
  // afresh.
  read_request_.clear();
  const Json::Value document = Json::parse_string(request);
  if (!document.isObject()) return Json::write_compact(status("Bad request"));
  try {
    const std::string method = Json::get_string(document, "method", "");
    const std::string target = Json::get_string(document, "reqTarget", "");
    for (const Route& route : kRoutes) {
      if (method != route.method || target != route.target) continue;
      // Leaves the loop for the "Unsupported" reply, so an encoder answers a motor's target just
      // as it answers an unknown one.
      if (route.motor_only && kind_ != DeviceKind::Motor) break;
      std::string reply = Json::write_compact((this->*route.handle)(document));
      // A SET must run again even when its text repeats, because it may count another set-point;
      // its reply is therefore not kept.
      if (method == "GET") {
        read_request_ = request;
        read_reply_ = reply;
      }
      return reply;
    }
    return Json::write_compact(status("Unsupported"));
  } catch (const Json::Exception&) {
    return Json::write_compact(status("Bad request"));
  }
}

std::string DeviceModel::answer_binary(const std::string& request) const {
  // The request must be exactly this one byte. Anything else yields an empty string, which the
  // simulator takes as "send nothing".
  if (request.size() != 1 || request[0] != kReadOut) return std::string();
  std::string reply(1, kReadOut);
  const bool motor = kind_ == DeviceKind::Motor;
  // The reply is 13 bytes for both kinds: the echoed request byte and three 4-byte floats. An
  // encoder fills the first with 45 / 57.29578 = 0.7854 radians and the other two with zero.
  append_big_endian(reply, static_cast<float>(motor ? position_ : kEncoderAngle / kDegreesPerRadian));
  append_big_endian(reply, static_cast<float>(motor ? velocity_ : 0.0));
  append_big_endian(reply, static_cast<float>(motor ? current_ : 0.0));
  return reply;
}

Json::Value DeviceModel::get_state(const Json::Value&) {
  Json::Value reply = status("OK");
  // Stays 0 for an encoder, since the route that sets the control word is for motors.
  reply["state"] = control_word_;
  if (kind_ == DeviceKind::Motor) {
    reply["control_word"] = control_word_;
    reply["mode_of_operation"] = mode_of_operation_;
  }
  return reply;
}

Json::Value DeviceModel::get_measured(const Json::Value&) {
  Json::Value reply = status("OK");
  if (kind_ == DeviceKind::Encoder) {
    reply["angle"] = kEncoderAngle;
    reply["radian"] = kEncoderAngle / kDegreesPerRadian;
    return reply;
  }
  reply["position"] = position_;
  reply["velocity"] = velocity_;
  reply["current"] = current_;
  return reply;
}

Json::Value DeviceModel::get_gains(const Json::Value&) {
  Json::Value reply = status("OK");
  reply["control_position_kp_imm"] = position_kp_;
  reply["control_velocity_kp_imm"] = velocity_kp_;
  reply["control_velocity_ki_imm"] = velocity_ki_;
  reply["control_current_kp_imm"] = current_kp_;
  reply["control_current_ki_imm"] = current_ki_;
  return reply;
}

Json::Value DeviceModel::set_gains(const Json::Value& request) {
  // The current gain is passed as the default, so a request naming one gain leaves the others in
  // force.
  position_kp_ = Json::get_float(request, "control_position_kp_imm", static_cast<float>(position_kp_));
  velocity_kp_ = Json::get_float(request, "control_velocity_kp_imm", static_cast<float>(velocity_kp_));
  velocity_ki_ = Json::get_float(request, "control_velocity_ki_imm", static_cast<float>(velocity_ki_));
  return status("OK");
}

Json::Value DeviceModel::set_control_word(const Json::Value& request) {
  control_word_ = Json::get_int(request, "control_word", control_word_);
  return status("OK");
}

Json::Value DeviceModel::set_mode(const Json::Value& request) {
  mode_of_operation_ = Json::get_int(request, "mode_of_operation", mode_of_operation_);
  return status("OK");
}

Json::Value DeviceModel::set_position(const Json::Value& request) {
  position_ = Json::get_float(request, "position", static_cast<float>(position_));
  // Unlike the position, a feed-forward value left out falls back to zero, not to its previous
  // value: {"position": 1.5} alone also clears an earlier velocity and current.
  velocity_ = Json::get_float(request, "velocity_ff", 0.0f);
  current_ = Json::get_float(request, "current_ff", 0.0f);
  ++set_points_;
  return set_point_reply(request);
}

Json::Value DeviceModel::set_current(const Json::Value& request) {
  current_ = Json::get_float(request, "current", static_cast<float>(current_));
  // Current control leaves the position where it was and reports the joint at rest.
  velocity_ = 0.0;
  ++set_points_;
  return set_point_reply(request);
}

// "current_id" numbers the set-points the device has taken.
Json::Value DeviceModel::set_point_reply(const Json::Value& request) const {
  Json::Value reply = status("OK");
  // A missing "reply_enable" counts as true. With false the reply is the bare status, but the
  // set-point has already been applied and counted.
  if (request.get("reply_enable", true).asBool()) {
    reply["position"] = position_;
    reply["velocity"] = velocity_;
    reply["current"] = current_;
    reply["current_id"] = set_points_;
  }
  return reply;
}

}  // namespace devsim
