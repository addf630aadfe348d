// The request documents and reply conversions of the ten workers, without a bus.
#include "engine/workers.h"

#include "base/config_problems.h"
#include "devices/wire_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace Talvex;

// Checks how the workers turn request messages into JSON text or bytes and turn replies back into
// messages, by calling their conversion methods directly. document_text and convert build a worker
// from an empty configuration object for each call, so no state carries over between cases.
// Requests are compared as exact text, which fixes key order and number format, while replies are
// compared field by field. The last tests cover the binary form of PVCStateWorker and the rate
// settings used for polling.
template <class W>
std::string document_text(const typename W::Request& request) {
  W worker{Json::Value(Json::objectValue)};
  return Json::write_compact(worker.message_to_request_json(request));
}

// Only the target is set in the request, because the response takes its source from there. The
// reply is parsed first, so valid JSON of the wrong shape reaches the worker's own conversion.
template <class W>
typename W::Response convert(const std::string& target, const std::string& reply) {
  W worker{Json::Value(Json::objectValue)};
  typename W::Request request{};
  request.target = target;
  return worker.response_json_to_message(request, Json::parse_string(reply));
}

TEST(WorkerDocuments, RequestDocumentsAreWrittenByteForByte) {
  struct Case {
    // A function and not a request, since each case uses a different worker and request type but
    // all of them yield a string.
    std::function<std::string()> produce;
    const char* expected;
  };
  const Case cases[] = {
      {[] {
         PositionControlRequest r;
         r.target = "Joint_1";  // never written: it only chooses the device
         r.reply_enable = true;
         r.position = 1.5f;
         return document_text<PositionControlWorker>(r);
       },
       R"({"current_ff":0.0,"method":"SET","position":1.5,"reply_enable":true,"reqTarget":"/position_control","velocity_ff":0.0})"},
      {[] {
         PositionControlRequest r;
         // Floats are written with six significant digits: this becomes 123.457, and 1234567
         // becomes 1.23457e+06. Whole values keep a ".0".
         r.position = 123.456789f;
         r.velocity_ff = 0.1f;
         r.current_ff = 1234567.0f;
         return document_text<PositionControlWorker>(r);
       },
       R"({"current_ff":1.23457e+06,"method":"SET","position":123.457,"reply_enable":false,"reqTarget":"/position_control","velocity_ff":0.1})"},
      {[] {
         PVCStateRequest r;
         r.position = r.velocity = r.current = true;
         return document_text<PVCStateWorker>(r);
       },
       R"({"current":true,"method":"GET","position":true,"reqTarget":"/measured","velocity":true})"},
      {[] { return document_text<SystemStateWorker>(SystemStateRequest{}); }, R"({"method":"GET","reqTarget":"/state"})"},
      {[] { return document_text<IMUStateWorker>(IMUStateRequest{}); }, "1"},
      {[] {
         CurrentControlRequest r;
         r.current = -2.25f;
         return document_text<CurrentControlWorker>(r);
       },
       R"({"current":-2.25,"method":"SET","reply_enable":false,"reqTarget":"/current_control"})"},
      {[] {
         MotorControlRequest r;
         r.control_word = 15;
         return document_text<MotorControlWorker>(r);
       },
       R"({"control_word":15,"method":"SET","reqTarget":"/control_word"})"},
      {[] {
         OperationModeRequest r;
         r.mode_of_operation = -3;
         return document_text<OperationModeWorker>(r);
       },
       R"({"method":"SET","mode_of_operation":-3,"reqTarget":"/mode_of_operation"})"},
      {[] { return document_text<EncoderStateWorker>(EncoderStateRequest{}); },
       R"({"method":"GET","reqTarget":"/measured"})"},
      {[] { return document_text<PIDIMMGetWorker>(PIDIMMGetRequest{}); },
       R"({"method":"GET","reqTarget":"/pid_param_imm"})"},
      {[] {
         PIDIMMSetRequest r;
         // Six digits still fit, so this stays 100000.0, while 0.00001 switches to 1e-05. In the
         // text, ki comes before kp because keys are sorted by name and not by order of
         // assignment.
         r.control_position_kp_imm = 100000.0f;
         r.control_velocity_kp_imm = 0.5f;
         r.control_velocity_ki_imm = 0.00001f;
         return document_text<PIDIMMSetWorker>(r);
       },
       R"({"control_position_kp_imm":100000.0,"control_velocity_ki_imm":1e-05,"control_velocity_kp_imm":0.5,"method":"SET","reqTarget":"/pid_param_imm"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.produce(), c.expected);
}

TEST(WorkerReplies, ValuesAreConvertedByKind) {
  const auto system = convert<SystemStateWorker>("Joint_1", R"({"state":3.9,"status":"OK","source":"elsewhere"})");
  EXPECT_EQ(system.source, "Joint_1");  // a reply's "source" is ignored
  EXPECT_EQ(system.timestamp, 0u);  // publishing stamps the reply's arrival
  EXPECT_EQ(system.state, 3);
  EXPECT_EQ(system.status, "OK");

  EXPECT_EQ(convert<SystemStateWorker>("J", R"({"state":"12abc","status":"x"})").state, 12);

  const auto pvc = convert<PVCStateWorker>("J", R"({"status":"OK"})");
  EXPECT_EQ(pvc.position, 0.0f);
  EXPECT_EQ(pvc.velocity, 0.0f);
  EXPECT_EQ(pvc.current, 0.0f);
  EXPECT_EQ(pvc.status, "OK");

  const auto position = convert<PositionControlWorker>(
      "J", R"({"position":true,"status":7,"velocity":2,"current":-0.5,"current_id":4,"extra":[1]})");
  EXPECT_EQ(position.position, 1.0f);
  EXPECT_EQ(position.status, "7");
  EXPECT_EQ(position.velocity, 2.0f);
  EXPECT_EQ(position.current, -0.5f);
  EXPECT_EQ(position.current_id, 4);

  EXPECT_EQ(convert<MotorControlWorker>("J", R"({"status":123.456789})").status, "123.457");
  EXPECT_EQ(convert<OperationModeWorker>("J", R"({"status":false})").status, "false");
  EXPECT_EQ(convert<PIDIMMSetWorker>("J", R"({})").status, "");

  const auto encoder = convert<EncoderStateWorker>("E", R"({"status":"OK","angle":90,"radian":1.5707963})");
  EXPECT_EQ(encoder.angle, 90.0f);
  EXPECT_FLOAT_EQ(encoder.radian, 1.5707963f);

  const auto gains = convert<PIDIMMGetWorker>(
      "J", R"({"status":"OK","control_position_kp_imm":1,"control_velocity_kp_imm":2,"control_velocity_ki_imm":3,)"
           R"("control_current_kp_imm":4,"control_current_ki_imm":5})");
  EXPECT_EQ(gains.control_position_kp_imm, 1.0f);
  EXPECT_EQ(gains.control_velocity_kp_imm, 2.0f);
  EXPECT_EQ(gains.control_velocity_ki_imm, 3.0f);
  EXPECT_EQ(gains.control_current_kp_imm, 4.0f);
  EXPECT_EQ(gains.control_current_ki_imm, 5.0f);

  const auto imu = convert<IMUStateWorker>(
      "IMU_1", R"({"status":"OK","frame_type":"HI91","temperature":25,"pressure":101325.0,"system_time_ms":3000000000,)"
               R"("sync_time":1.5,"roll":1.0,"pitch":2.0,"yaw":3.0,"acceleration_x":0.1,"acceleration_y":0.2,)"
               R"("acceleration_z":1.0,"gyroscope_x":4.0,"gyroscope_y":5.0,"gyroscope_z":6.0,"magnetometer_x":7.0,)"
               R"("magnetometer_y":8.0,"magnetometer_z":9.0,"quaternion_x":0.1,"quaternion_y":0.2,"quaternion_z":0.3,)"
               R"("quaternion_w":0.9})");
  EXPECT_EQ(imu.system_time_ms, 3000000000u);
  EXPECT_EQ(imu.frame_type, "HI91");
  EXPECT_EQ(imu.temperature, 25.0f);
  EXPECT_EQ(imu.pressure, 101325.0f);
  EXPECT_EQ(imu.sync_time, 1.5f);
  const float values[] = {imu.roll, imu.pitch, imu.yaw, imu.gyroscope_x, imu.gyroscope_y, imu.gyroscope_z,
                          imu.magnetometer_x, imu.magnetometer_y, imu.magnetometer_z};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(values[i], static_cast<float>(i + 1));
  EXPECT_FLOAT_EQ(imu.quaternion_w, 0.9f);
  EXPECT_FLOAT_EQ(imu.acceleration_y, 0.2f);
}

TEST(WorkerReplies, UnconvertibleValuesRaise) {
  // The engine treats these like replies that do not parse.
  for (const char* reply : {R"({"status":[1]})", R"({"status":"OK","position":"1.5"})",
                            R"({"status":"OK","current_id":1e12})", R"({"status":{"a":1}})", "[1,2]", "5",
                            R"("text")"}) {
    // Arrays and objects have no text form, "1.5" is not accepted for a float although text is for
    // a whole number, and 1e12 does not fit current_id. The last three are valid JSON but not
    // objects.
    EXPECT_THROW(convert<PositionControlWorker>("J", reply), Json::LogicError) << reply;
  }
}

TEST(WorkerFastBinary, ReadOutOfThreeBigEndianFloats) {
  PVCStateWorker worker{Json::Value(Json::objectValue)};
  PVCStateRequest request;
  request.target = "Joint_3";  // all flags false: the read-out is the same
  EXPECT_EQ(worker.message_to_request_binary(request), std::string(1, '\x1a'));

  // One leading byte and three 4-byte floats make 13: 3fc00000 is 1.5, 40000000 is 2 and bf800000
  // is -1. The explicit length keeps the zero bytes.
  const std::string reply("\x1a\x3f\xc0\x00\x00\x40\x00\x00\x00\xbf\x80\x00\x00", 13);
  // The leading byte is not checked, so a reply is recognised by its length alone.
  for (char first : {'\x1a', '\x00', '\xff'}) {
    std::string bytes = reply;
    bytes[0] = first;
    ASSERT_TRUE(worker.check_response_binary(bytes));
    const auto response = worker.response_binary_to_message(request, bytes);
    EXPECT_EQ(response.source, "Joint_3");
    EXPECT_EQ(response.position, 1.5f);
    EXPECT_EQ(response.velocity, 2.0f);
    EXPECT_EQ(response.current, -1.0f);
    EXPECT_EQ(response.status, "OK");
  }
  // One byte short and one byte over are both refused; only exactly 13 passes.
  EXPECT_FALSE(worker.check_response_binary(reply.substr(0, 12)));
  EXPECT_FALSE(worker.check_response_binary(reply + '\0'));
  // A NaN passes through bit for bit.
  const auto nan = worker.response_binary_to_message(request, std::string("\0\x7f\xc0\x00\x01", 5) + reply.substr(5));
  // Only the position bytes were replaced. A NaN is unequal even to itself, so isnan is needed in
  // place of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(nan.position));

  // The other workers have no binary form.
  SystemStateWorker system{Json::Value(Json::objectValue)};
  EXPECT_EQ(system.message_to_request_binary(SystemStateRequest{}), "");
  // The same 13 bytes pass for PVCStateWorker, so the refusal comes from the worker and not from
  // the data.
  EXPECT_FALSE(system.check_response_binary(reply));
}

// A worker speaks every form of the wire forms' table: each has its codec, so that
// the check accepts its name; a name of no row is refused with the table's names.
TEST(WorkerWireForms, EveryFormOfTheTableIsSpokenAndNoOther) {
  for (const WireForm& form : kWireForms) {
    Json::Value entry;
    entry["protocol"] = form.name;
    ConfigProblems problems("config.json");
    PVCStateWorker::check_entry(entry, "workers/0", problems);
    EXPECT_EQ(problems.count(), 0) << form.name;
  }
  Json::Value entry;
  entry["protocol"] = "json";
  ConfigProblems problems("config.json");
  testing::internal::CaptureStdout();
  PVCStateWorker::check_entry(entry, "workers/0", problems);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(problems.count(), 1);
  EXPECT_NE(printed.find(R"("json" is neither "Json" nor "FastBinary")"), std::string::npos) << printed;
}

TEST(WorkerPolling, PeriodFromRate) {
  // The period is 1000000 / hz in integer division: 3 gives 333333, and 2000000 gives 0. A rate of
  // 0 also gives 0 and must not reach the division, while a negative rate gives a negative period.
  const std::pair<int, std::int64_t> cases[] = {{1, 1000000}, {3, 333333}, {100, 10000},  {300, 3333},
                                                 {500, 2000},  {1000000, 1}, {2000000, 0}, {-5, -200000},
                                                 {0, 0}};
  for (const auto& [hz, period] : cases) EXPECT_EQ(PVCStateWorker::period_us(hz), period) << hz;
}

TEST(WorkerPolling, PolledRequestsAskForEverything) {
  PVCStateWorker pvc{Json::Value(Json::objectValue)};
  const auto request = pvc.make_request_message("Joint_2");
  EXPECT_EQ(request.target, "Joint_2");
  // These flags are false in a default request, so make_request_message has to set them or a poll
  // would ask for nothing.
  EXPECT_TRUE(request.position && request.velocity && request.current);
  // Without "request_freq" in the configuration the rate is 0.
  EXPECT_EQ(pvc.get_message_hz(), 0);

  // The rate may also be given as text, and a fractional one is cut, so 99.9 below becomes 99.
  PVCStateWorker rated{Json::parse_string(R"({"request_freq":"250"})")};
  EXPECT_EQ(rated.get_message_hz(), 250);
  IMUStateWorker imu{Json::parse_string(R"({"request_freq":99.9})")};
  EXPECT_EQ(imu.get_message_hz(), 99);
  EXPECT_EQ(imu.make_request_message("IMU_1").target, "IMU_1");
}

}  // namespace
