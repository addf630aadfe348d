/*
 * Describes each message to generic code at compile time: members() pairs the field names with
 * pointers to the fields, so one template can walk a message of whatever type. The descriptions
 * belong to the type and hold no values, so they add nothing to an object's size. Larger messages
 * are built from smaller ones declared before them: DeviceActivity goes into DeviceStatus and that
 * into BridgeStatus, while the joint and IMU structs go into RobotCommand and RobotState. A field
 * therefore lives in two places, its declaration and its members() entry, and a change has to
 * touch both.
 */
#pragma once
// The messages of the bus: ten request/response pairs, the bridge status and the
// whole-robot command and state. Plain
// data; every member starts at its default (empty string, zero, false, no element).
// Each struct also names itself as the bus knows it and lists its members in order
// (see TalvexMembers.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "dds/TalvexMembers.h"

namespace Talvex {

// The smallest form of request, holding nothing but whom it is for. The other request types also
// begin with target, which stays empty until the sender fills it in.
struct SystemStateRequest {
  std::string target;

  // The bus name is a literal, independent of the C++ identifier: renaming the struct leaves it as
  // it was. As a static constexpr member it is implicitly inline, so many source files can include
  // this header without a separate definition.
  static constexpr const char* type_name = "Talvex::SystemStateRequest";
  static constexpr auto members() {
    // The entries are pointers to members, so the same tuple serves all objects and is applied to
    // one with object.*pointer. Name and pointer are given separately and the compiler does not
    // compare them: a wrong name, or a pointer to another field, still compiles.
    return std::make_tuple(member("target", &SystemStateRequest::target));
  }
};

// The state number stands between timestamp and status here, whereas the other response types put
// status straight after timestamp. Code that handles several responses must therefore find status
// by its name and not by its position in the tuple.
struct SystemStateResponse {
  std::string source;
  // Unsigned, while get_current_timestamp() returns a signed number; times after 1970 are positive
  // and keep their value when converted.
  std::uint64_t timestamp = 0;
  std::int32_t state = 0;
  std::string status;

  static constexpr const char* type_name = "Talvex::SystemStateResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &SystemStateResponse::source),
                           member("timestamp", &SystemStateResponse::timestamp),
                           member("state", &SystemStateResponse::state),
                           member("status", &SystemStateResponse::status));
  }
};

// Selects readings with three independent flags. All start false, so a request with only target
// filled in selects none of them.
struct PVCStateRequest {
  std::string target;
  bool position = false;
  bool velocity = false;
  bool current = false;

  static constexpr const char* type_name = "Talvex::PVCStateRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &PVCStateRequest::target),
                           member("position", &PVCStateRequest::position),
                           member("velocity", &PVCStateRequest::velocity),
                           member("current", &PVCStateRequest::current));
  }
};

// Does not repeat the request's flags. A reading of 0.0 may be a measured zero or a field left at
// its default, and the message alone cannot tell the two apart; the receiver has to know what was
// asked.
struct PVCStateResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;
  float position = 0.0f;
  float velocity = 0.0f;
  float current = 0.0f;

  static constexpr const char* type_name = "Talvex::PVCStateResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &PVCStateResponse::source),
                           member("timestamp", &PVCStateResponse::timestamp),
                           member("status", &PVCStateResponse::status),
                           member("position", &PVCStateResponse::position),
                           member("velocity", &PVCStateResponse::velocity),
                           member("current", &PVCStateResponse::current));
  }
};

// A position set-point with two optional additions. The feed-forward terms start at zero, which
// adds nothing, so a plain position command needs only target and position.
struct PositionControlRequest {
  std::string target;
  // Starts false, so a sender that wants this flag has to set it explicitly.
  bool reply_enable = false;
  float position = 0.0f;
  float velocity_ff = 0.0f;
  float current_ff = 0.0f;

  static constexpr const char* type_name = "Talvex::PositionControlRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &PositionControlRequest::target),
                           member("reply_enable", &PositionControlRequest::reply_enable),
                           member("position", &PositionControlRequest::position),
                           member("velocity_ff", &PositionControlRequest::velocity_ff),
                           member("current_ff", &PositionControlRequest::current_ff));
  }
};

// Has the fields of PVCStateResponse in the same order, with current_id added at the end.
// CurrentControlResponse has the very same layout, yet the two stay separate types, so the type
// name tells which kind of request was answered.
struct PositionControlResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;
  float position = 0.0f;
  float velocity = 0.0f;
  float current = 0.0f;
  // An integer beside the float current. The names are close, and a numeric conversion between the
  // two compiles, so take care which one is assigned.
  std::int32_t current_id = 0;

  static constexpr const char* type_name = "Talvex::PositionControlResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &PositionControlResponse::source),
                           member("timestamp", &PositionControlResponse::timestamp),
                           member("status", &PositionControlResponse::status),
                           member("position", &PositionControlResponse::position),
                           member("velocity", &PositionControlResponse::velocity),
                           member("current", &PositionControlResponse::current),
                           member("current_id", &PositionControlResponse::current_id));
  }
};

// The current counterpart of PositionControlRequest, without feed-forward fields: current is the
// set-point itself. Its default of 0.0 is a valid set-point and not a sign that nothing was given.
struct CurrentControlRequest {
  std::string target;
  bool reply_enable = false;
  float current = 0.0f;

  static constexpr const char* type_name = "Talvex::CurrentControlRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &CurrentControlRequest::target),
                           member("reply_enable", &CurrentControlRequest::reply_enable),
                           member("current", &CurrentControlRequest::current));
  }
};

// Reports position and velocity as well as current, although the request sets current alone. A
// field added here and not in PositionControlResponse would end the match between the two layouts.
struct CurrentControlResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;
  float position = 0.0f;
  float velocity = 0.0f;
  float current = 0.0f;
  std::int32_t current_id = 0;

  static constexpr const char* type_name = "Talvex::CurrentControlResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &CurrentControlResponse::source),
                           member("timestamp", &CurrentControlResponse::timestamp),
                           member("status", &CurrentControlResponse::status),
                           member("position", &CurrentControlResponse::position),
                           member("velocity", &CurrentControlResponse::velocity),
                           member("current", &CurrentControlResponse::current),
                           member("current_id", &CurrentControlResponse::current_id));
  }
};

// Passes a single number to the device named by target.
struct MotorControlRequest {
  std::string target;
  // Zero is an ordinary value on the bus. The message has no flag for an unset word, so a sender
  // that forgets this field still sends 0.
  std::int32_t control_word = 0;

  static constexpr const char* type_name = "Talvex::MotorControlRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &MotorControlRequest::target),
                           member("control_word", &MotorControlRequest::control_word));
  }
};

// Carries no readings, only who answered, when and with what status. OperationModeResponse and
// PIDIMMSetResponse have these same three fields; what separates them is the type and its bus
// name.
struct MotorControlResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;

  static constexpr const char* type_name = "Talvex::MotorControlResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &MotorControlResponse::source),
                           member("timestamp", &MotorControlResponse::timestamp),
                           member("status", &MotorControlResponse::status));
  }
};

// Same form as MotorControlRequest, with a mode in place of the control word. Here too an unset
// mode goes out as 0.
struct OperationModeRequest {
  std::string target;
  std::int32_t mode_of_operation = 0;

  static constexpr const char* type_name = "Talvex::OperationModeRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &OperationModeRequest::target),
                           member("mode_of_operation", &OperationModeRequest::mode_of_operation));
  }
};

// Does not echo the mode that was asked for, so a caller that wants to match the answer to a mode
// has to remember the request itself.
struct OperationModeResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;

  static constexpr const char* type_name = "Talvex::OperationModeResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &OperationModeResponse::source),
                           member("timestamp", &OperationModeResponse::timestamp),
                           member("status", &OperationModeResponse::status));
  }
};

// Asks for both encoder values at once; unlike PVCStateRequest it has no flags to choose between
// them.
struct EncoderStateRequest {
  std::string target;

  static constexpr const char* type_name = "Talvex::EncoderStateRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &EncoderStateRequest::target));
  }
};

// Gives the encoder's reading in two fields, of which only radian names its unit. They are
// independent members, and nothing in the struct keeps one in step with the other, so code that
// fills in the message sets both.
struct EncoderStateResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;
  float angle = 0.0f;
  float radian = 0.0f;

  static constexpr const char* type_name = "Talvex::EncoderStateResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &EncoderStateResponse::source),
                           member("timestamp", &EncoderStateResponse::timestamp),
                           member("status", &EncoderStateResponse::status),
                           member("angle", &EncoderStateResponse::angle),
                           member("radian", &EncoderStateResponse::radian));
  }
};

// Needs no list of gains, because the response has room for the whole set.
struct PIDIMMGetRequest {
  std::string target;

  static constexpr const char* type_name = "Talvex::PIDIMMGetRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &PIDIMMGetRequest::target));
  }
};

// Returns five gains: one for position and two each for velocity and current. PIDIMMSetRequest
// accepts only the first three, so the current gains can be read through this pair of types but
// not written through the other.
struct PIDIMMGetResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;
  // All gains start at 0.0, which is also a possible gain, so look at status before taking zeros
  // for settings.
  float control_position_kp_imm = 0.0f;
  float control_velocity_kp_imm = 0.0f;
  float control_velocity_ki_imm = 0.0f;
  float control_current_kp_imm = 0.0f;
  float control_current_ki_imm = 0.0f;

  static constexpr const char* type_name = "Talvex::PIDIMMGetResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &PIDIMMGetResponse::source),
                           member("timestamp", &PIDIMMGetResponse::timestamp),
                           member("status", &PIDIMMGetResponse::status),
                           member("control_position_kp_imm", &PIDIMMGetResponse::control_position_kp_imm),
                           member("control_velocity_kp_imm", &PIDIMMGetResponse::control_velocity_kp_imm),
                           member("control_velocity_ki_imm", &PIDIMMGetResponse::control_velocity_ki_imm),
                           member("control_current_kp_imm", &PIDIMMGetResponse::control_current_kp_imm),
                           member("control_current_ki_imm", &PIDIMMGetResponse::control_current_ki_imm));
  }
};

// Writes three gains in one message, with no flag to leave one unchanged. A sender that means to
// alter a single gain fills in the other two as well, for instance from a PIDIMMGetResponse;
// otherwise they go out as 0.0.
struct PIDIMMSetRequest {
  std::string target;
  float control_position_kp_imm = 0.0f;
  float control_velocity_kp_imm = 0.0f;
  float control_velocity_ki_imm = 0.0f;

  static constexpr const char* type_name = "Talvex::PIDIMMSetRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &PIDIMMSetRequest::target),
                           member("control_position_kp_imm", &PIDIMMSetRequest::control_position_kp_imm),
                           member("control_velocity_kp_imm", &PIDIMMSetRequest::control_velocity_kp_imm),
                           member("control_velocity_ki_imm", &PIDIMMSetRequest::control_velocity_ki_imm));
  }
};

// Does not return the gains. To see which values are in effect after a change, a caller sends a
// PIDIMMGetRequest.
struct PIDIMMSetResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;

  static constexpr const char* type_name = "Talvex::PIDIMMSetResponse";
  static constexpr auto members() {
    return std::make_tuple(member("source", &PIDIMMSetResponse::source),
                           member("timestamp", &PIDIMMSetResponse::timestamp),
                           member("status", &PIDIMMSetResponse::status));
  }
};

// Names only the IMU; the kind of frame is not chosen here but reported in the response's
// frame_type.
struct IMUStateRequest {
  std::string target;

  static constexpr const char* type_name = "Talvex::IMUStateRequest";
  static constexpr auto members() {
    return std::make_tuple(member("target", &IMUStateRequest::target));
  }
};

// One flat sample of an IMU: orientation both as angles and as a quaternion, the three sensor
// axes, and the surroundings. No field marks single values as absent, so a value that was not
// filled in reads as zero.
struct IMUStateResponse {
  std::string source;
  std::uint64_t timestamp = 0;
  std::string status;
  std::string frame_type;
  float temperature = 0.0f;
  float pressure = 0.0f;
  // 32 bits of milliseconds hold about 49.7 days (4,294,967,295 ms). Code that subtracts two of
  // these should do it in 32-bit unsigned arithmetic, which stays right across one wrap.
  std::uint32_t system_time_ms = 0;
  float sync_time = 0.0f;
  float roll = 0.0f;
  float pitch = 0.0f;
  float yaw = 0.0f;
  float acceleration_x = 0.0f;
  float acceleration_y = 0.0f;
  float acceleration_z = 0.0f;
  float gyroscope_x = 0.0f;
  float gyroscope_y = 0.0f;
  float gyroscope_z = 0.0f;
  float magnetometer_x = 0.0f;
  float magnetometer_y = 0.0f;
  float magnetometer_z = 0.0f;
  // w comes last, while some libraries take it first. The default is 0, 0, 0, 0, which is no
  // rotation at all (the identity has w = 1), and normalising it would divide by zero.
  float quaternion_x = 0.0f;
  float quaternion_y = 0.0f;
  float quaternion_z = 0.0f;
  float quaternion_w = 0.0f;

  static constexpr const char* type_name = "Talvex::IMUStateResponse";
  static constexpr auto members() {
    // Most entries here have the same type, float, so two exchanged pointers would compile and
    // silently swap two axes. When a value is added, compare each name with its pointer.
    return std::make_tuple(member("source", &IMUStateResponse::source),
                           member("timestamp", &IMUStateResponse::timestamp),
                           member("status", &IMUStateResponse::status),
                           member("frame_type", &IMUStateResponse::frame_type),
                           member("temperature", &IMUStateResponse::temperature),
                           member("pressure", &IMUStateResponse::pressure),
                           member("system_time_ms", &IMUStateResponse::system_time_ms),
                           member("sync_time", &IMUStateResponse::sync_time),
                           member("roll", &IMUStateResponse::roll),
                           member("pitch", &IMUStateResponse::pitch),
                           member("yaw", &IMUStateResponse::yaw),
                           member("acceleration_x", &IMUStateResponse::acceleration_x),
                           member("acceleration_y", &IMUStateResponse::acceleration_y),
                           member("acceleration_z", &IMUStateResponse::acceleration_z),
                           member("gyroscope_x", &IMUStateResponse::gyroscope_x),
                           member("gyroscope_y", &IMUStateResponse::gyroscope_y),
                           member("gyroscope_z", &IMUStateResponse::gyroscope_z),
                           member("magnetometer_x", &IMUStateResponse::magnetometer_x),
                           member("magnetometer_y", &IMUStateResponse::magnetometer_y),
                           member("magnetometer_z", &IMUStateResponse::magnetometer_z),
                           member("quaternion_x", &IMUStateResponse::quaternion_x),
                           member("quaternion_y", &IMUStateResponse::quaternion_y),
                           member("quaternion_z", &IMUStateResponse::quaternion_z),
                           member("quaternion_w", &IMUStateResponse::quaternion_w));
  }
};

// One set of figures for one stretch of time. The struct does not say which stretch: DeviceStatus
// holds it twice, and the name of the member there tells the period from the total.
struct DeviceActivity {
  std::uint64_t exchanges = 0;
  std::uint64_t answers = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t bad_replies = 0;
  std::uint64_t replaced = 0;
  std::uint64_t polls_asked = 0;
  std::uint64_t polls_published = 0;
  // Rates and latencies are floats among integer counts. They cannot be added up over periods as
  // the counts can: 10 Hz in one second and 20 Hz in the next make 15 Hz over both, not 30.
  float asked_hz = 0.0f;
  float published_hz = 0.0f;
  // Median and 99th percentile, in milliseconds. Where nothing was measured the default is 0.0, so
  // read them together with the counts.
  float latency_median_ms = 0.0f;
  float latency_p99_ms = 0.0f;
  std::uint64_t bad_frames = 0;
  std::uint64_t requests = 0;
  std::uint64_t not_sent = 0;
  std::uint64_t refused = 0;
  std::uint64_t extra_datagrams = 0;

  static constexpr const char* type_name = "Talvex::DeviceActivity";
  static constexpr auto members() {
    // The entries follow the declarations, with bad_frames and the request counts after the
    // latencies. Code that walks the tuple meets the fields in this order and not grouped by kind.
    return std::make_tuple(member("exchanges", &DeviceActivity::exchanges),
                           member("answers", &DeviceActivity::answers),
                           member("timeouts", &DeviceActivity::timeouts),
                           member("bad_replies", &DeviceActivity::bad_replies),
                           member("replaced", &DeviceActivity::replaced),
                           member("polls_asked", &DeviceActivity::polls_asked),
                           member("polls_published", &DeviceActivity::polls_published),
                           member("asked_hz", &DeviceActivity::asked_hz),
                           member("published_hz", &DeviceActivity::published_hz),
                           member("latency_median_ms", &DeviceActivity::latency_median_ms),
                           member("latency_p99_ms", &DeviceActivity::latency_p99_ms),
                           member("bad_frames", &DeviceActivity::bad_frames),
                           member("requests", &DeviceActivity::requests),
                           member("not_sent", &DeviceActivity::not_sent),
                           member("refused", &DeviceActivity::refused),
                           member("extra_datagrams", &DeviceActivity::extra_datagrams));
  }
};

// One device's row in BridgeStatus. Level, reason and connectivity are free strings here, so the
// compiler does not catch a misspelt value.
struct DeviceStatus {
  std::string name;
  std::string type;
  std::string address;
  std::string level;
  std::string reason;
  std::string connectivity;
  std::uint64_t last_answer_time = 0;
  // Held by value, so DeviceActivity has to be declared in full before this struct. Both sets are
  // present in every row, even when all their figures are zero.
  DeviceActivity last_period;
  DeviceActivity since_start;
  // Milliseconds as a float, whereas RobotIMUState gives its age in whole nanoseconds: 2.5 here
  // corresponds to 2,500,000 there.
  float frame_age_ms = 0.0f;
  std::string line_state;

  static constexpr const char* type_name = "Talvex::DeviceStatus";
  static constexpr auto members() {
    return std::make_tuple(member("name", &DeviceStatus::name), member("type", &DeviceStatus::type),
                           member("address", &DeviceStatus::address), member("level", &DeviceStatus::level),
                           member("reason", &DeviceStatus::reason),
                           member("connectivity", &DeviceStatus::connectivity),
                           member("last_answer_time", &DeviceStatus::last_answer_time),
                           member("last_period", &DeviceStatus::last_period),
                           member("since_start", &DeviceStatus::since_start),
                           member("frame_age_ms", &DeviceStatus::frame_age_ms),
                           member("line_state", &DeviceStatus::line_state));
  }
};

// One worker's row in BridgeStatus, told apart by worker and topic. Unlike a device's row it has a
// single set of counts rather than one per period and one in total.
struct WorkerCycles {
  std::string worker;
  std::string topic;
  std::uint64_t cycles_complete = 0;
  std::uint64_t cycles_incomplete = 0;
  std::uint64_t set_points_replaced = 0;
  std::uint64_t late_replies = 0;
  std::uint64_t commands_refused = 0;
  // A count, next to a flag whose name is almost the same. Exchanging them compiles, and a count
  // of 3 stored in the flag would become just true.
  std::uint64_t watchdog_trips = 0;
  bool watchdog_tripped = false;

  static constexpr const char* type_name = "Talvex::WorkerCycles";
  static constexpr auto members() {
    return std::make_tuple(member("worker", &WorkerCycles::worker), member("topic", &WorkerCycles::topic),
                           member("cycles_complete", &WorkerCycles::cycles_complete),
                           member("cycles_incomplete", &WorkerCycles::cycles_incomplete),
                           member("set_points_replaced", &WorkerCycles::set_points_replaced),
                           member("late_replies", &WorkerCycles::late_replies),
                           member("commands_refused", &WorkerCycles::commands_refused),
                           member("watchdog_trips", &WorkerCycles::watchdog_trips),
                           member("watchdog_tripped", &WorkerCycles::watchdog_tripped));
  }
};

// The bridge's whole condition in one sample: what it runs with, how the recorder does, and a row
// for each device and worker it lists. A reader needs no earlier sample to make sense of the rows,
// as each one carries its own names.
struct BridgeStatus {
  std::string host;
  std::string version;
  std::string config_path;
  std::string config_sha256;
  std::string imu_mode;
  std::string data_representation;
  std::uint64_t start_time = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t uptime_ms = 0;
  std::uint32_t period_ms = 0;
  std::string state;
  // The level of the bridge as a whole; each entry of devices has a level of its own.
  std::string level;
  std::string recorder_state;
  std::string recorder_file;
  std::uint64_t recorder_written = 0;
  std::uint64_t recorder_lost = 0;
  // An ordinary vector, so the type sets no limit on the rows, unlike the bounded joints of
  // RobotCommand and RobotState.
  std::vector<DeviceStatus> devices;
  // The same split as in DeviceStatus, one figure for the last period and one since the start, but
  // as two plain counts outside the device rows.
  std::uint64_t unknown_requests_last_period = 0;
  std::uint64_t unknown_requests_since_start = 0;
  std::uint64_t recorder_rolled = 0;
  std::uint64_t recorder_removed = 0;
  std::vector<WorkerCycles> robot_cycles;

  static constexpr const char* type_name = "Talvex::BridgeStatus";
  static constexpr auto members() {
    // The recorder's entries are not all together: recorder_rolled and recorder_removed come after
    // the devices and the unknown requests, just as they are declared. Keep both lists in the same
    // order when adding to either.
    return std::make_tuple(member("host", &BridgeStatus::host), member("version", &BridgeStatus::version),
                           member("config_path", &BridgeStatus::config_path),
                           member("config_sha256", &BridgeStatus::config_sha256),
                           member("imu_mode", &BridgeStatus::imu_mode),
                           member("data_representation", &BridgeStatus::data_representation),
                           member("start_time", &BridgeStatus::start_time),
                           member("timestamp", &BridgeStatus::timestamp),
                           member("uptime_ms", &BridgeStatus::uptime_ms),
                           member("period_ms", &BridgeStatus::period_ms), member("state", &BridgeStatus::state),
                           member("level", &BridgeStatus::level),
                           member("recorder_state", &BridgeStatus::recorder_state),
                           member("recorder_file", &BridgeStatus::recorder_file),
                           member("recorder_written", &BridgeStatus::recorder_written),
                           member("recorder_lost", &BridgeStatus::recorder_lost),
                           member("devices", &BridgeStatus::devices),
                           member("unknown_requests_last_period", &BridgeStatus::unknown_requests_last_period),
                           member("unknown_requests_since_start", &BridgeStatus::unknown_requests_since_start),
                           member("recorder_rolled", &BridgeStatus::recorder_rolled),
                           member("recorder_removed", &BridgeStatus::recorder_removed),
                           member("robot_cycles", &BridgeStatus::robot_cycles));
  }
};

// The whole robot in one sample a cycle: a controller's set-points for every joint it
// commands, and the state made from the joints' answers to them.

// At most this many joints in one sample; a longer sequence is refused both ways.
constexpr std::size_t kMaxRobotJoints = 256;

// One joint's set-point within a RobotCommand. Joints in the same sample may differ in mode, since
// each carries its own. The default mode is empty, which is neither of the two named values, so a
// sender has to choose one.
struct RobotJointCommand {
  std::string target;
  // "position" (with velocity and current feed-forward) or "current".
  std::string mode;
  // The first three values belong to "position" and the last to "current". Note current_ff and
  // current: the first is added to a position command, the second is the set-point itself.
  float position = 0.0f;
  float velocity_ff = 0.0f;
  float current_ff = 0.0f;
  float current = 0.0f;

  static constexpr const char* type_name = "Talvex::RobotJointCommand";
  static constexpr auto members() {
    return std::make_tuple(member("target", &RobotJointCommand::target), member("mode", &RobotJointCommand::mode),
                           member("position", &RobotJointCommand::position),
                           member("velocity_ff", &RobotJointCommand::velocity_ff),
                           member("current_ff", &RobotJointCommand::current_ff),
                           member("current", &RobotJointCommand::current));
  }
};

// One cycle's set-points, sent together so that the joints' answers can be tied to a single
// number.
struct RobotCommand {
  // Comes back as RobotJointState's command_cycle, where 0 stands for a poll. Numbering commands
  // from 1 keeps an answer to a command distinguishable from a polled one.
  std::uint64_t cycle = 0;
  // The limit is part of the type, so this field and the one in RobotState share kMaxRobotJoints
  // and change together with it.
  BoundedSequence<RobotJointCommand, kMaxRobotJoints> joints;

  static constexpr const char* type_name = "Talvex::RobotCommand";
  static constexpr auto members() {
    return std::make_tuple(member("cycle", &RobotCommand::cycle), member("joints", &RobotCommand::joints));
  }
};

// One joint's latest answer within a RobotState. It has its own timestamp because the joints of
// one state answer at different moments.
struct RobotJointState {
  std::string name;
  std::string status;
  // Arrival of the reply the values come from; 0 when the joint never answered.
  std::uint64_t timestamp = 0;
  // Read these together with timestamp: a position of 0.0 with timestamp 0 is not a measurement.
  float position = 0.0f;
  float velocity = 0.0f;
  float current = 0.0f;
  // The command cycle whose set-point that reply answered; 0 for a poll.
  std::uint64_t command_cycle = 0;

  static constexpr const char* type_name = "Talvex::RobotJointState";
  static constexpr auto members() {
    return std::make_tuple(member("name", &RobotJointState::name), member("status", &RobotJointState::status),
                           member("timestamp", &RobotJointState::timestamp),
                           member("position", &RobotJointState::position),
                           member("velocity", &RobotJointState::velocity),
                           member("current", &RobotJointState::current),
                           member("command_cycle", &RobotJointState::command_cycle));
  }
};

// The IMU's newest good frame, with its arrival and its age at the state's completion.
struct RobotIMUState {
  // The same measured fields as IMUStateResponse, in the same order, without its timestamp and
  // status. A sensor field added to one of the two has to be added to the other by hand if both
  // are to report it.
  std::string source;
  std::string frame_type;
  float temperature = 0.0f;
  float pressure = 0.0f;
  std::uint32_t system_time_ms = 0;
  float sync_time = 0.0f;
  float roll = 0.0f;
  float pitch = 0.0f;
  float yaw = 0.0f;
  float acceleration_x = 0.0f;
  float acceleration_y = 0.0f;
  float acceleration_z = 0.0f;
  float gyroscope_x = 0.0f;
  float gyroscope_y = 0.0f;
  float gyroscope_z = 0.0f;
  float magnetometer_x = 0.0f;
  float magnetometer_y = 0.0f;
  float magnetometer_z = 0.0f;
  float quaternion_x = 0.0f;
  float quaternion_y = 0.0f;
  float quaternion_z = 0.0f;
  float quaternion_w = 0.0f;
  // Arrival of the frame.
  std::uint64_t arrival = 0;
  // The state's timestamp minus `arrival`.
  std::uint64_t age_ns = 0;

  static constexpr const char* type_name = "Talvex::RobotIMUState";
  static constexpr auto members() {
    // arrival and age_ns come last. With a state timestamp of 5,000,000 and an arrival of
    // 3,000,000, age_ns is 2,000,000, or 2 ms. Being unsigned, it cannot express a frame that
    // arrived after the state was completed.
    return std::make_tuple(
        member("source", &RobotIMUState::source),
        member("frame_type", &RobotIMUState::frame_type),
        member("temperature", &RobotIMUState::temperature),
        member("pressure", &RobotIMUState::pressure),
        member("system_time_ms", &RobotIMUState::system_time_ms),
        member("sync_time", &RobotIMUState::sync_time),
        member("roll", &RobotIMUState::roll),
        member("pitch", &RobotIMUState::pitch),
        member("yaw", &RobotIMUState::yaw),
        member("acceleration_x", &RobotIMUState::acceleration_x),
        member("acceleration_y", &RobotIMUState::acceleration_y),
        member("acceleration_z", &RobotIMUState::acceleration_z),
        member("gyroscope_x", &RobotIMUState::gyroscope_x),
        member("gyroscope_y", &RobotIMUState::gyroscope_y),
        member("gyroscope_z", &RobotIMUState::gyroscope_z),
        member("magnetometer_x", &RobotIMUState::magnetometer_x),
        member("magnetometer_y", &RobotIMUState::magnetometer_y),
        member("magnetometer_z", &RobotIMUState::magnetometer_z),
        member("quaternion_x", &RobotIMUState::quaternion_x),
        member("quaternion_y", &RobotIMUState::quaternion_y),
        member("quaternion_z", &RobotIMUState::quaternion_z),
        member("quaternion_w", &RobotIMUState::quaternion_w),
        member("arrival", &RobotIMUState::arrival),
        member("age_ns", &RobotIMUState::age_ns));
  }
};

// Joins the joints' answers and the IMU's frame under one cycle number. The parts were not
// measured at the same instant, so each keeps its own arrival time, and the timestamp here is that
// of the whole.
struct RobotState {
  // The command cycle answered, or the polling round when no command flows.
  std::uint64_t cycle = 0;
  // Tells which numbering cycle belongs to: 7 with true is the answer to command 7, 7 with false
  // is polling round 7. Compare cycles only between states where this flag is equal.
  bool commanded = false;
  // When the state was completed.
  std::uint64_t timestamp = 0;
  // Every joint that the cycle asked answered it.
  bool complete = false;
  // An entry can be older than the state around it. In a commanded state of cycle 12, a joint
  // whose command_cycle is 11 still shows its answer to the command before.
  BoundedSequence<RobotJointState, kMaxRobotJoints> joints;
  // Whether `imu` holds a frame; when false, its members are all zero.
  bool has_imu = false;
  // Held by value, so the block is there even without a frame. Test has_imu before using it, as
  // the zeros would otherwise pass for a level, motionless sensor.
  RobotIMUState imu;

  static constexpr const char* type_name = "Talvex::RobotState";
  static constexpr auto members() {
    // joints and imu are entries like the others here, though they hold further messages. Code
    // that walks the tuple has to descend into their own members() to reach the single values.
    return std::make_tuple(member("cycle", &RobotState::cycle), member("commanded", &RobotState::commanded),
                           member("timestamp", &RobotState::timestamp), member("complete", &RobotState::complete),
                           member("joints", &RobotState::joints), member("has_imu", &RobotState::has_imu),
                           member("imu", &RobotState::imu));
  }
};

}  // namespace Talvex
