// The exchange's own JSON writer and reader against jsoncpp's: the same bytes for every
// request document, and for every reply the same refusal or the same values.
#include "codec_pair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace Talvex;
using namespace worker_mapping;

// An empty object, not a null value. Each worker in these tests is built from it, so no setting
// from a configuration comes into what is written or read.
const Json::Value kEntry(Json::objectValue);

// Chosen around the places where a text of six significant digits changes shape: 999999.0f still
// fits, 999999.5f rounds up to a million, and 1234567.0f needs an exponent. The small end goes
// down through subnormals such as -7e-39f to denorm_min. JSON has no spelling for the infinities
// and NaN, so for these the tests ask only that both writers produce the same text.
const float kReals[] = {
    0.0f, -0.0f, 0.1f, -0.1f, 1.5f, 3.0f, 123.456789f, 100000.0f, 999999.0f, 999999.5f, 1e6f, 1234567.0f,
    16777216.0f, 1e-4f, 1e-5f, -2.5e-5f, 0.3f, 1e20f, -7e-39f, std::numeric_limits<float>::max(),
    std::numeric_limits<float>::lowest(), std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN()};
// The minimum is here because its magnitude, 2147483648, does not fit a positive int32, so a
// writer that negates before it prints digits would overflow on it.
const std::int32_t kIntegers[] = {0, 1, -1, 6, 0x0f, 2333, -100000, std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()};

// The worker's type picks the request type, so a request of another kind does not compile here.
// Both texts come from the same worker and the same request, which leaves the writer as the only
// difference between them.
template <class W>
void expect_same_text(W& worker, const typename W::Request& request) {
  const codec_pair::Texts texts = codec_pair::request_texts(worker, request);
  EXPECT_EQ(texts.fixed, texts.document);
}

TEST(FixedRequestWriter, WritesTheCompactWritersBytesForEveryValue) {
  PositionControlWorker position{kEntry};
  CurrentControlWorker current{kEntry};
  PIDIMMSetWorker gains{kEntry};
  for (size_t i = 0; i < std::size(kReals); ++i) {
    const float value = kReals[i];
    PositionControlRequest set_point{};
    set_point.reply_enable = i % 2 == 0;
    set_point.position = value;
    set_point.velocity_ff = -value;
    // The third member takes the next value of the table, so that one document mixes different
    // shapes of number. The index wraps: the last entry, NaN, is written beside 0.0f.
    set_point.current_ff = kReals[(i + 1) % std::size(kReals)];
    expect_same_text(position, set_point);
    CurrentControlRequest current_set_point{};
    current_set_point.reply_enable = i % 2 == 1;
    current_set_point.current = value;
    expect_same_text(current, current_set_point);
    PIDIMMSetRequest gain{};
    gain.control_position_kp_imm = value;
    // Dividing by 3 and multiplying by 7 gives values that are not in the table, most of them
    // without a short decimal form. At the ends, denorm_min / 3 rounds to zero and max * 7
    // overflows to infinity.
    gain.control_velocity_kp_imm = value / 3.0f;
    gain.control_velocity_ki_imm = value * 7.0f;
    expect_same_text(gains, gain);
  }
  MotorControlWorker motor{kEntry};
  OperationModeWorker mode{kEntry};
  for (const std::int32_t value : kIntegers) {
    MotorControlRequest word{};
    word.control_word = value;
    expect_same_text(motor, word);
    OperationModeRequest operation{};
    operation.mode_of_operation = value;
    expect_same_text(mode, operation);
  }
  PVCStateWorker pvc{kEntry};
  // Counting from 0 to 7 covers every combination of the three flags: 5 asks for position and
  // current and leaves velocity out.
  for (int bits = 0; bits < 8; ++bits) {
    PVCStateRequest poll{};
    poll.position = bits & 1;
    poll.velocity = bits & 2;
    poll.current = bits & 4;
    expect_same_text(pvc, poll);
  }
  SystemStateWorker system{kEntry};
  EncoderStateWorker encoder{kEntry};
  PIDIMMGetWorker gains_read{kEntry};
  IMUStateWorker imu{kEntry};
  expect_same_text(system, SystemStateRequest{});
  expect_same_text(encoder, EncoderStateRequest{});
  expect_same_text(gains_read, PIDIMMGetRequest{});
  expect_same_text(imu, IMUStateRequest{});
}

// Pins the text itself, since the comparison above would still pass if both writers changed in the
// same way. The members stand in alphabetical order without spaces, 123.456789f is cut to 123.457,
// 1234567.0f becomes 1.23457e+06, and negative zero keeps its sign. "method" and "reqTarget" are
// not fields set on the request.
TEST(FixedRequestWriter, TheSetPointDocumentByteForByte) {
  PositionControlWorker worker{kEntry};
  Json::CompactWriter writer;
  PositionControlRequest request{};
  request.reply_enable = true;
  request.position = 123.456789f;
  request.velocity_ff = 1234567.0f;
  request.current_ff = -0.0f;
  EXPECT_EQ(worker.message_to_request_text(request, writer),
            "{\"current_ff\":-0.0,\"method\":\"SET\",\"position\":123.457,\"reply_enable\":true,"
            "\"reqTarget\":\"/position_control\",\"velocity_ff\":1.23457e+06}");
}

// A false flag does not mean that the reply is refused: a reply with a comment or a nested value
// is read by jsoncpp all the same. It says only that the set-point worker's fixed reader does not
// take the text.
struct ReplyCase {
  std::string text;
  bool set_point_reader_takes;  // whether the set-point worker's own reader reads it
};

// Spaces after the object change its length and not its meaning. The object alone is 15 bytes, so
// a smaller size would cut into it. The table uses this for the length limit: 1023 bytes are
// taken, 1024 are not.
std::string padded(size_t size) {
  std::string text = "{\"status\":\"OK\"}";
  text.resize(size, ' ');
  return text;
}

// members(2) gives {"k0":1,"k1":1}. The names are all different, so a text with 33 members is left
// for their number and not for a repeated name.
std::string members(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return text + "}";
}

// Limits come in pairs, one row on each side: 2147483647 and 2147483648, 18 digits and 19, 32
// members and 33. Texts with a NUL inside are built with an explicit length, because a plain
// literal would end at the first NUL; that length must be changed together with the text. NULs
// after the object are taken, but not when another character follows them.
const std::vector<ReplyCase> kReplies = {
    // what devices send
    {R"({"status":"OK","position":1.5,"velocity":-0.25,"current":0.0,"current_id":7})", true},
    {"{\"current_id\":7,\"position\":1.5,\"status\":\"OK\"}\n", true},
    {std::string("{\"status\":\"OK\"}\r\n\0\0", 19), true},
    {" \t{ \"status\" : \"OK\" , \"position\" : 2 }\t ", true},
    {"{}", true},
    {R"({"source":"Joint_9","extra":"x","status":"OK"})", true},
    {R"({"":1,"status":"OK"})", true},
    // numbers
    {R"({"position":1e+06,"velocity":1E-7,"current":-0})", true},
    {R"({"position":-0.0,"velocity":0.1,"current":123.456789})", true},
    {R"({"position":123456789012345678,"velocity":-123456789012345678})", true},
    {R"({"position":1234567890123456789})", false},
    {R"({"position":99999999999999999999})", false},
    {R"({"position":1e39,"velocity":-1e39,"current":1e-46})", true},
    {R"({"position":1e400})", false},
    {R"({"position":4.9e-324,"velocity":2.2250738585072014e-308})", true},
    {"{\"position\":0." + std::string(400, '1') + "}", true},
    {R"({"position":01})", false},
    {R"({"position":-})", false},
    {R"({"position":1.})", false},
    {R"({"position":.5})", false},
    {R"({"position":+1})", false},
    {R"({"position":1e})", false},
    {R"({"position":NaN})", false},
    {R"({"position":Infinity})", false},
    {R"({"position":true,"velocity":false,"current":null})", true},
    // integers
    {R"({"current_id":-2147483648})", true},
    {R"({"current_id":2147483647})", true},
    {R"({"current_id":2147483648})", false},
    {R"({"current_id":-2147483649})", false},
    {R"({"current_id":3.9})", true},
    {R"({"current_id":-3.9})", true},
    {R"({"current_id":2147483647.5})", false},
    {R"({"current_id":-2147483648.5})", false},
    {R"({"current_id":1e12})", false},
    {R"({"current_id":"12abc"})", false},
    {R"({"current_id":true})", true},
    {R"({"system_time_ms":3000000000,"state":3})", true},
    {R"({"system_time_ms":-1,"state":"3"})", true},
    {R"({"system_time_ms":4294967296})", true},
    // texts
    {R"({"status":7})", true},
    {R"({"status":-12})", true},
    {R"({"status":1.5})", true},
    {R"({"status":1e20})", true},
    {R"({"status":-0})", true},
    {R"({"status":true})", true},
    {R"({"status":null})", true},
    {R"({"status":"\u004fK"})", false},
    {R"({"status":"O\"K"})", false},
    {"{\"status\":\"\xc3\xa9t\xc3\xa9\"}", true},
    {"{\"status\":\"\xff\xfe\"}", true},
    {"{\"status\":\"O\tK\"}", false},
    {R"({"status":[1]})", false},
    {R"({"status":{}})", false},
    // what is refused
    {R"({"status":"OK","status":"OK"})", false},
    {R"({"a":1,"b":{"a":1,"a":2}})", false},
    {R"({"status":"OK"}x)", false},
    {R"({"status":"OK"}{})", false},
    {R"({"status":"OK")", false},
    {R"({"status":"OK",})", false},
    {R"({"status" "OK"})", false},
    {R"({status:"OK"})", false},
    {R"({'status':'OK'})", false},
    {std::string("{\"status\":\"OK\"}\0x", 17), false},
    {std::string("{\"status\":\"O\0K\"}", 16), false},
    {"", false},
    {"   ", false},
    {"[1,2]", false},
    {"1", false},
    {"\"OK\"", false},
    {"null", false},
    {"\xef\xbb\xbf{\"status\":\"OK\"}", false},
    {padded(1023), true},
    {padded(1024), false},
    {members(32), true},
    {members(33), false},
    // comments and nesting, which jsoncpp reads
    {"/* c */ {\"status\":\"OK\"}", false},
    {"{\"status\":\"OK\"} // c", false},
    {R"({"extra":[1,{"a":null}],"status":"OK"})", false},
};

// Neither type can be deduced from the arguments, so a caller names both, and they must be of the
// same kind: W does the reading, Mapping tells same_reading what to compare. The worker is new for
// each reply, so no value of an earlier one can hide a member that was not read.
template <class W, class Mapping>
void expect_same_reading(const ReplyCase& reply, bool is_set_point) {
  W worker{kEntry};
  const auto readings = codec_pair::read_both(worker, reply.text);
  const auto describe = [&](const codec_pair::Reading<W>& r) {
    // A null `refused` means that the reply was read; otherwise it points to the reason, which the
    // failure message shows for both sides.
    return r.refused != nullptr ? std::string("refused: ") + r.refused : std::string("read");
  };
  EXPECT_TRUE((codec_pair::same_reading<Mapping>(readings.worker, readings.jsoncpp)))
      << Mapping::worker << " on " << reply.text << ": " << describe(readings.worker) << " against jsoncpp's "
      << describe(readings.jsoncpp);
  // The flag in the table speaks for the set-point reader alone. For the other workers the outcome
  // must equal jsoncpp's, whichever reader produced it.
  if (is_set_point) {
    EXPECT_EQ(readings.fixed_taken, reply.set_point_reader_takes) << reply.text;
  }
}

TEST(FixedReplyReader, ReadsOrRefusesEveryReplyAsJsoncppDoes) {
  for (const ReplyCase& reply : kReplies) {
    expect_same_reading<PositionControlWorker, PositionControl>(reply, true);
    expect_same_reading<SystemStateWorker, SystemState>(reply, false);
    expect_same_reading<PVCStateWorker, PVCState>(reply, false);
    expect_same_reading<CurrentControlWorker, CurrentControl>(reply, false);
    expect_same_reading<MotorControlWorker, MotorControl>(reply, false);
    expect_same_reading<OperationModeWorker, OperationMode>(reply, false);
    expect_same_reading<EncoderStateWorker, EncoderState>(reply, false);
    expect_same_reading<PIDIMMGetWorker, PIDIMMGet>(reply, false);
    expect_same_reading<PIDIMMSetWorker, PIDIMMSet>(reply, false);
    expect_same_reading<IMUStateWorker, IMUState>(reply, false);
  }
}

// The IMU device's own reply document, as it is written, is read without jsoncpp.
TEST(FixedReplyReader, TakesTheImuDocument) {
  Json::Value document(Json::objectValue);
  document["status"] = "OK";
  document["frame_type"] = "HI91";
  document["temperature"] = 25;
  document["system_time_ms"] = 3000000000u;
  document["roll"] = 1.25;
  document["quaternion_w"] = 0.999999;
  IMUStateWorker worker{kEntry};
  const auto readings = codec_pair::read_both(worker, Json::write_compact(document));
  // Asked separately because the comparison below looks only at the outcome and does not show
  // which reader produced it.
  EXPECT_TRUE(readings.fixed_taken);
  EXPECT_TRUE((codec_pair::same_reading<IMUState>(readings.worker, readings.jsoncpp)));
  // The comparison alone would pass if both sides were wrong alike, so the value is checked too.
  // It lies above 2147483647, the largest signed 32-bit integer, and would not survive a signed
  // reading.
  EXPECT_EQ(readings.worker.response.system_time_ms, 3000000000u);
}

}  // namespace
