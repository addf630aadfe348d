#pragma once
// The ten concrete workers. Each is its request kind's two tables (Field rows of
// message_mapping.h) on the generic engine; the two polling workers add their loop,
// and the PVC worker the binary read-out.

#include "dds/request_kinds.h"
#include "engine/fixed_documents.h"
#include "engine/message_mapping.h"
#include "engine/response_only_worker_impl.h"
#include "engine/worker_impl.h"

#include <cstring>

// The conversions of a request kind, taken from its mapping's tables.
template <class Base, class Mapping>
class MappedWorker : public Base {
 public:
  using typename Base::Request;
  using typename Base::Response;

  explicit MappedWorker(const Json::Value& config)
      : Base(config, &MappedWorker::first_unsendable, &MappedWorker::first_unvouched) {}

  const char* name() const override { return Mapping::worker; }
  Json::Value message_to_request_json(const Request& request) override {
    return request_document(Mapping::method, Mapping::path, request, Mapping::request_fields);
  }
  Response response_json_to_message(const Request& request, const Json::Value& reply) override {
    return response_from_reply<Response>(request, reply, Mapping::reply_fields);
  }
  // The exchange's documents without a Json::Value (fixed_documents.h); a mapping
  // without an object document (the IMU's) keeps the document's writer.
  std::string message_to_request_text(const Request& request, Json::CompactWriter& writer) override {
    if constexpr (Mapping::method == nullptr) {
      return Base::message_to_request_text(request, writer);
    } else {
      static const FixedRequestWriter<Mapping, Request> fixed_writer;
      return fixed_writer.write(request);
    }
  }
  bool response_text_to_message(const Request& request, const std::string& reply, Response& response) override {
    return fixed_response_from_reply(request, reply, Mapping::reply_fields, response);
  }

 private:
  static const char* first_unsendable(const Request& request) {
    return unsendable_member(request, Mapping::request_fields);
  }
  static UnvouchedMember first_unvouched(const Response& response) {
    return unvouched_member(response, Mapping::reply_fields);
  }
};

// The request and reply tables. A reply table lists its keys in reading order.
namespace worker_mapping {

using namespace Talvex;

struct SystemState : request_kind::SystemState {
  static constexpr const char* method = "GET";
  static constexpr const char* path = "/state";
  static constexpr auto request_fields = std::make_tuple();
  static constexpr auto reply_fields =
      std::make_tuple(field("state", &SystemStateResponse::state), field("status", &SystemStateResponse::status));
};

struct PVCState : request_kind::PVCState {
  static constexpr const char* method = "GET";
  static constexpr const char* path = "/measured";
  static constexpr auto request_fields =
      std::make_tuple(field("position", &PVCStateRequest::position), field("velocity", &PVCStateRequest::velocity),
                      field("current", &PVCStateRequest::current));
  static constexpr auto reply_fields =
      std::make_tuple(field("position", &PVCStateResponse::position), field("velocity", &PVCStateResponse::velocity),
                      field("current", &PVCStateResponse::current), field("status", &PVCStateResponse::status));
};

template <class Response>
constexpr auto set_point_reply_fields =
    std::make_tuple(field("status", &Response::status), field("position", &Response::position),
                    field("velocity", &Response::velocity), field("current", &Response::current),
                    field("current_id", &Response::current_id));

struct PositionControl : request_kind::PositionControl {
  static constexpr const char* method = "SET";
  static constexpr const char* path = "/position_control";
  static constexpr auto request_fields = std::make_tuple(
      field("reply_enable", &PositionControlRequest::reply_enable), field("position", &PositionControlRequest::position),
      field("velocity_ff", &PositionControlRequest::velocity_ff), field("current_ff", &PositionControlRequest::current_ff));
  static constexpr auto reply_fields = set_point_reply_fields<PositionControlResponse>;
};

struct CurrentControl : request_kind::CurrentControl {
  static constexpr const char* method = "SET";
  static constexpr const char* path = "/current_control";
  static constexpr auto request_fields = std::make_tuple(field("reply_enable", &CurrentControlRequest::reply_enable),
                                                         field("current", &CurrentControlRequest::current));
  static constexpr auto reply_fields = set_point_reply_fields<CurrentControlResponse>;
};

struct MotorControl : request_kind::MotorControl {
  static constexpr const char* method = "SET";
  static constexpr const char* path = "/control_word";
  static constexpr auto request_fields = std::make_tuple(field("control_word", &MotorControlRequest::control_word));
  static constexpr auto reply_fields = std::make_tuple(field("status", &MotorControlResponse::status));
};

struct OperationMode : request_kind::OperationMode {
  static constexpr const char* method = "SET";
  static constexpr const char* path = "/mode_of_operation";
  static constexpr auto request_fields =
      std::make_tuple(field("mode_of_operation", &OperationModeRequest::mode_of_operation));
  static constexpr auto reply_fields = std::make_tuple(field("status", &OperationModeResponse::status));
};

struct EncoderState : request_kind::EncoderState {
  static constexpr const char* method = "GET";
  static constexpr const char* path = "/measured";
  static constexpr auto request_fields = std::make_tuple();
  static constexpr auto reply_fields =
      std::make_tuple(field("status", &EncoderStateResponse::status), field("angle", &EncoderStateResponse::angle),
                      field("radian", &EncoderStateResponse::radian));
};

struct PIDIMMGet : request_kind::PIDIMMGet {
  static constexpr const char* method = "GET";
  static constexpr const char* path = "/pid_param_imm";
  static constexpr auto request_fields = std::make_tuple();
  static constexpr auto reply_fields =
      std::make_tuple(field("status", &PIDIMMGetResponse::status),
                      field("control_position_kp_imm", &PIDIMMGetResponse::control_position_kp_imm),
                      field("control_velocity_kp_imm", &PIDIMMGetResponse::control_velocity_kp_imm),
                      field("control_velocity_ki_imm", &PIDIMMGetResponse::control_velocity_ki_imm),
                      field("control_current_kp_imm", &PIDIMMGetResponse::control_current_kp_imm),
                      field("control_current_ki_imm", &PIDIMMGetResponse::control_current_ki_imm));
};

struct PIDIMMSet : request_kind::PIDIMMSet {
  static constexpr const char* method = "SET";
  static constexpr const char* path = "/pid_param_imm";
  // The current gains can be read but not written.
  static constexpr auto request_fields =
      std::make_tuple(field("control_position_kp_imm", &PIDIMMSetRequest::control_position_kp_imm),
                      field("control_velocity_kp_imm", &PIDIMMSetRequest::control_velocity_kp_imm),
                      field("control_velocity_ki_imm", &PIDIMMSetRequest::control_velocity_ki_imm));
  static constexpr auto reply_fields = std::make_tuple(field("status", &PIDIMMSetResponse::status));
};

struct IMUState : request_kind::IMUState {
  // The IMU device ignores the request; its document is the integer 1.
  static constexpr const char* method = nullptr;
  static constexpr const char* path = nullptr;
  static constexpr auto request_fields = std::make_tuple();
  static constexpr auto reply_fields = std::make_tuple(
      field("status", &IMUStateResponse::status), field("frame_type", &IMUStateResponse::frame_type),
      field("temperature", &IMUStateResponse::temperature), field("pressure", &IMUStateResponse::pressure),
      field("system_time_ms", &IMUStateResponse::system_time_ms), field("sync_time", &IMUStateResponse::sync_time),
      field("roll", &IMUStateResponse::roll), field("pitch", &IMUStateResponse::pitch),
      field("yaw", &IMUStateResponse::yaw), field("acceleration_x", &IMUStateResponse::acceleration_x),
      field("acceleration_y", &IMUStateResponse::acceleration_y),
      field("acceleration_z", &IMUStateResponse::acceleration_z), field("gyroscope_x", &IMUStateResponse::gyroscope_x),
      field("gyroscope_y", &IMUStateResponse::gyroscope_y), field("gyroscope_z", &IMUStateResponse::gyroscope_z),
      field("magnetometer_x", &IMUStateResponse::magnetometer_x),
      field("magnetometer_y", &IMUStateResponse::magnetometer_y),
      field("magnetometer_z", &IMUStateResponse::magnetometer_z),
      field("quaternion_x", &IMUStateResponse::quaternion_x), field("quaternion_y", &IMUStateResponse::quaternion_y),
      field("quaternion_z", &IMUStateResponse::quaternion_z), field("quaternion_w", &IMUStateResponse::quaternion_w));
};

}  // namespace worker_mapping

template <class Mapping>
using RequestWorker = MappedWorker<WorkerImpl<typename Mapping::Request, typename Mapping::Response>, Mapping>;
template <class Mapping>
using PollingWorker =
    MappedWorker<ResponseOnlyWorkerImpl<typename Mapping::Request, typename Mapping::Response>, Mapping>;

class SystemStateWorker final
    : public RequestWorker<worker_mapping::SystemState> {
 public:
  using MappedWorker::MappedWorker;
};

class PositionControlWorker final
    : public RequestWorker<worker_mapping::PositionControl> {
 public:
  using MappedWorker::MappedWorker;
};

class CurrentControlWorker final
    : public RequestWorker<worker_mapping::CurrentControl> {
 public:
  using MappedWorker::MappedWorker;
};

class MotorControlWorker final
    : public RequestWorker<worker_mapping::MotorControl> {
 public:
  using MappedWorker::MappedWorker;
};

class OperationModeWorker final
    : public RequestWorker<worker_mapping::OperationMode> {
 public:
  using MappedWorker::MappedWorker;
};

class EncoderStateWorker final
    : public RequestWorker<worker_mapping::EncoderState> {
 public:
  using MappedWorker::MappedWorker;
};

class PIDIMMGetWorker final
    : public RequestWorker<worker_mapping::PIDIMMGet> {
 public:
  using MappedWorker::MappedWorker;
};

class PIDIMMSetWorker final
    : public RequestWorker<worker_mapping::PIDIMMSet> {
 public:
  using MappedWorker::MappedWorker;
};

// Polls every "MotorV2" device; its read-out can also use the one-byte FastBinary
// request and the 13-byte reply of three big-endian floats.
class PVCStateWorker final
    : public PollingWorker<worker_mapping::PVCState> {
 public:
  using MappedWorker::MappedWorker;

  std::string message_to_request_binary(const Request&) override { return std::string(1, '\x1a'); }
  bool check_response_binary(const std::string& reply) override { return reply.size() == 13; }
  Response response_binary_to_message(const Request& request, const std::string& reply) override;

  Request make_request_message(const std::string& device_name) override;
  int get_message_hz() override { return Json::get_int(config_, "request_freq", 0); }
  void loop_to_publish() override;
};

// Polls every "IMU" device.
class IMUStateWorker final
    : public PollingWorker<worker_mapping::IMUState> {
 public:
  using MappedWorker::MappedWorker;

  Json::Value message_to_request_json(const Request&) override { return Json::Value(1); }
  Request make_request_message(const std::string& device_name) override;
  int get_message_hz() override { return Json::get_int(config_, "request_freq", 0); }
  void loop_to_publish() override { poll_devices("IMU"); }
};
