/*
 * Drives the byte-by-byte IMU frame decoder with hand-built frames and checks its result per byte,
 * the packets it fills and the text it prints. Items are joined into a payload, frame() puts sync
 * pair, length and CRC in front, and feed() passes the bytes to an imu_frame_decoder, collecting 0
 * for nothing yet, 1 for a good frame and -1 for a rejected one. The decoder keeps its state
 * between calls, so tests that feed it several frames also check what a later frame clears or
 * leaves. The dump tests print from decoders filled the same way.
 */
#include "devices/imu_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Packed fields are copied out before gtest binds references to them.
template <class T>
T value_of(T field) {
  return field;
}

// CRC-16/XMODEM as polynomial division, one message bit at a time; checked
// against published check values below, so frames built here do not depend on
// the decoder's own CRC.
uint16_t reference_crc(const Bytes& bytes) {
  // The register starts at zero and is not inverted at the end, so leading zero bytes leave it at
  // zero.
  uint16_t remainder = 0;
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      // The bit leaving the register is compared with the incoming message bit, highest first, and
      // the polynomial is folded in only when they differ. The first byte of a frame, 0x5A, has a
      // top bit of 0 against an empty register, so the first step only shifts.
      const bool feedback = ((remainder >> 15) & 1) != ((byte >> bit) & 1);
      remainder = static_cast<uint16_t>(remainder << 1);
      if (feedback) remainder ^= 0x1021;
    }
  }
  return remainder;
}

TEST(ReferenceCrc, MatchesKnownCheckValues) {
  EXPECT_EQ(reference_crc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x31C3);
  // These four bytes are the covered part of an empty frame; 0x4BFC stored low byte first gives
  // the FC 4B that ends kEmptyFrame.
  EXPECT_EQ(reference_crc(Bytes{0x5A, 0xA5, 0x00, 0x00}), 0x4BFC);
}

// Low byte first, whatever the host's byte order: 1500 is 0x05DC and becomes DC 05.
void put_u16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_f32(Bytes& b, float v) {
  uint32_t bits;
  // memcpy takes the bit pattern without breaking the aliasing rules: 1.0f is 0x3F800000 and goes
  // out as 00 00 80 3F.
  std::memcpy(&bits, &v, sizeof bits);
  put_u32(b, bits);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Six header bytes come before the payload: sync pair, length, CRC, with both numbers low byte
// first. The CRC is taken as given, so a test can pass a wrong one.
Bytes frame_with_crc(const Bytes& payload, uint16_t crc) {
  Bytes f = {0x5A, 0xA5};
  put_u16(f, static_cast<uint16_t>(payload.size()));
  put_u16(f, crc);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The CRC covers the sync pair, the length and the payload but not its own two bytes, so the
// covered bytes are gathered separately, without a gap for it.
Bytes frame(const Bytes& payload) {
  Bytes covered = {0x5A, 0xA5};
  put_u16(covered, static_cast<uint16_t>(payload.size()));
  covered.insert(covered.end(), payload.begin(), payload.end());
  return frame_with_crc(payload, reference_crc(covered));
}

// A 0x91 item laid out field by field.
Bytes item_91(uint16_t sync_time, int8_t temperature, float pressure, uint32_t system_time_ms,
              std::initializer_list<float> floats /* acc, gyr, mag, roll, pitch, yaw, quat: 16 */) {
  // The tag, 2 + 1 + 4 + 4 bytes and 16 floats make 76 bytes. This puts acc at offset 12, gyr at
  // 24, mag at 36, roll at 48 and quat at 60, the offsets used by the short item tests. The number
  // of floats is not checked here.
  Bytes b = {0x91};
  put_u16(b, sync_time);
  b.push_back(static_cast<uint8_t>(temperature));
  put_f32(b, pressure);
  put_u32(b, system_time_ms);
  for (float f : floats) put_f32(b, f);
  return b;
}

Bytes sample_item_91() {
  return item_91(1500, -5, 99999.5f, 123456,
                 {0.5f, -1.0f, 1.0f, 10.0f, 20.0f, -30.0f, 1.0f, 2.0f, 3.0f, 10.0f, 20.0f, 30.0f, 1.0f, 0.0f, 0.0f, 0.0f});
}

// The casts keep the two's complement bits: -225 becomes 0xFF1F and goes out as 1F FF. The item is
// seven bytes long.
Bytes short_item(uint8_t tag, int16_t a, int16_t b, int16_t c) {
  Bytes item = {tag};
  put_u16(item, static_cast<uint16_t>(a));
  put_u16(item, static_cast<uint16_t>(b));
  put_u16(item, static_cast<uint16_t>(c));
  return item;
}

Bytes float_item(uint8_t tag, std::initializer_list<float> values) {
  Bytes item = {tag};
  for (float v : values) put_f32(item, v);
  return item;
}

// An index in the returned vector is the byte's position in the input. The decoder belongs to the
// caller, so a second call continues the same stream.
std::vector<int> feed(imu_frame_decoder& d, const Bytes& bytes) {
  std::vector<int> results;
  for (uint8_t b : bytes) results.push_back(imu_frame_input(&d, b));
  return results;
}

// Results of a byte run: all 0 except the given (position, result) pairs.
std::vector<int> results(size_t count, std::initializer_list<std::pair<size_t, int>> events) {
  std::vector<int> r(count, 0);
  // at() throws for a position past the end instead of writing outside the vector.
  for (const auto& [position, result] : events) r.at(position) = result;
  return r;
}

// Comparing these bytes with an item as sent needs the packet struct to be laid out like the item,
// tag first and without padding.
Bytes packet_bytes(const imu_packet_91& p) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&p);
  return Bytes(raw, raw + sizeof p);
}

float float_at(const imu_packet_91& p, size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&p) + offset, sizeof v);
  return v;
}

const Bytes kEmptyFrame = {0x5A, 0xA5, 0x00, 0x00, 0xFC, 0x4B};

struct StreamCase {
  // `expected` has one entry per byte of `bytes`, so a result that comes a byte early or late
  // fails the case too.
  const char* name;
  Bytes bytes;
  std::vector<int> expected;
};

TEST(ImuFrameInput, ByteStreamsGiveTheExpectedResults) {
  Bytes length_128 = {0x5A, 0xA5, 0x80, 0x00, 0x00, 0x00};
  // One byte short of the 128 announced, so the frame is never complete and its zero CRC is never
  // judged.
  length_128.resize(6 + 127, 0x00);
  // Where a wrong-CRC frame holds a good one, the outer frame announces 6 bytes and is complete at
  // index 11. The same call goes on to find the inner empty frame, and the 1 for that is returned,
  // not the outer -1.
  const StreamCase cases[] = {
      {"empty frame", kEmptyFrame, results(6, {{5, 1}})},
      {"wrong CRC", {0x5A, 0xA5, 0x00, 0x00, 0xFC, 0x4C}, results(6, {{5, -1}})},
      {"length 129 rejected on the sixth byte", {0x5A, 0xA5, 0x81, 0x00, 0x00, 0x00, 0x11}, results(7, {{5, -1}})},
      {"length 0xFFFF rejected", {0x5A, 0xA5, 0xFF, 0xFF, 0x00, 0x00}, results(6, {{5, -1}})},
      {"length 128 keeps collecting", length_128, results(length_128.size(), {})},
      {"bytes before sync skipped", concat({{0x00, 0x11, 0x5A, 0x22, 0xA5, 0xA5}, kEmptyFrame}), results(12, {{11, 1}})},
      {"5A repeated before A5", concat({{0x5A}, kEmptyFrame}), results(7, {{6, 1}})},
      {"5A not followed by A5", {0x5A, 0x00, 0xA5, 0x00, 0x00, 0xFC, 0x4B}, results(7, {})},
      {"A5 5A is not a sync pair", {0xA5, 0x5A, 0x00, 0x00, 0xFC, 0x4B}, results(6, {})},
      // After a rejection the search goes on one byte after the rejected sync pair.
      {"a header inside a rejected length is found",
       concat({{0x5A, 0xA5, 0x81, 0x00, 0x5A, 0xA5, 0x00, 0x00, 0xFC, 0x4B}, kEmptyFrame}),
       results(16, {{5, -1}, {9, 1}, {15, 1}})},
      {"a frame inside a frame with a wrong CRC is found",
       concat({{0x5A, 0xA5, 0x06, 0x00, 0x00, 0x00}, kEmptyFrame, kEmptyFrame}), results(18, {{11, 1}, {17, 1}})},
      {"a header cut by a rejected frame's end completes after it",
       concat({{0x5A, 0xA5, 0x02, 0x00, 0x00, 0x00, 0x5A, 0xA5}, {0x00, 0x00, 0xFC, 0x4B}}),
       results(12, {{7, -1}, {11, 1}})},
      {"frames back to back", concat({kEmptyFrame, kEmptyFrame}), results(12, {{5, 1}, {11, 1}})},
      {"good frame after a 129 length", concat({{0x5A, 0xA5, 0x81, 0x00, 0x00, 0x00}, kEmptyFrame}),
       results(12, {{5, -1}, {11, 1}})},
  };
  for (const StreamCase& c : cases) {
    imu_frame_decoder d{};
    EXPECT_EQ(feed(d, c.bytes), c.expected) << c.name;
    EXPECT_GE(d.byte_count, 0) << c.name;
    // 134 is the six header bytes plus the longest accepted payload, 128.
    EXPECT_LE(d.byte_count, 134) << c.name;
  }
}

TEST(ImuFrameInput, LengthOf128IsAcceptedWhole) {
  Bytes payload(128, 0x7F);  // unknown tags, one byte each
  imu_frame_decoder d{};
  const Bytes f = frame(payload);
  EXPECT_EQ(feed(d, f), results(f.size(), {{f.size() - 1, 1}}));
}

TEST(ImuFrameInput, EmptyFrameClearsEveryTag) {
  imu_frame_decoder d{};
  // Tags set by hand, so the zeros below can only come from the empty frame, which is valid
  // although it carries no item.
  d.packet_91.tag = 0x91;
  d.packet_92.tag = 0x92;
  d.packet_81.tag = 0x81;
  feed(d, kEmptyFrame);
  EXPECT_EQ(d.packet_91.tag, 0);
  EXPECT_EQ(d.packet_92.tag, 0);
  EXPECT_EQ(d.packet_81.tag, 0);
}

TEST(ImuFrameInput, RejectedFramesLeaveThePacketsAlone) {
  imu_frame_decoder d{};
  feed(d, frame(sample_item_91()));
  const Bytes before = packet_bytes(d.packet_91);
  Bytes bad_crc = frame(short_item(0xD0, 1, 2, 3));
  // Byte 4 is the low byte of the CRC. Flipping one bit there leaves sync, length and payload
  // intact, so only the CRC comparison can refuse the frame.
  bad_crc[4] ^= 0x01;
  EXPECT_EQ(feed(d, bad_crc).back(), -1);
  EXPECT_EQ(feed(d, {0x5A, 0xA5, 0x81, 0x00, 0x00, 0x00}).back(), -1);
  // Tags are cleared by accepted frames only, so after a rejection the last good packet still
  // reads as present.
  EXPECT_EQ(packet_bytes(d.packet_91), before);
  EXPECT_EQ(d.packet_91.tag, 0x91);
}

TEST(ImuFrameInput, Item91IsCopiedExactly) {
  const Bytes item = sample_item_91();
  ASSERT_EQ(item.size(), 76u);
  imu_frame_decoder d{};
  EXPECT_EQ(feed(d, frame(item)).back(), 1);
  EXPECT_EQ(packet_bytes(d.packet_91), item);
  EXPECT_EQ(value_of(d.packet_91.sync_time), 1500);
  EXPECT_EQ(value_of(d.packet_91.temperature), -5);
  EXPECT_EQ(value_of(d.packet_91.pressure), 99999.5f);
  EXPECT_EQ(value_of(d.packet_91.system_time_ms), 123456u);
  EXPECT_EQ(value_of(d.packet_91.acc[1]), -1.0f);
  EXPECT_EQ(value_of(d.packet_91.gyr[2]), -30.0f);
  EXPECT_EQ(value_of(d.packet_91.yaw), 30.0f);
  EXPECT_EQ(value_of(d.packet_91.quat[0]), 1.0f);
  EXPECT_EQ(d.packet_92.tag, 0);
  EXPECT_EQ(d.packet_81.tag, 0);
}

TEST(ImuFrameInput, Items92And81AreCopiedWhole) {
  Bytes item_92(48);
  Bytes item_81(104);
  // Neither fill repeats a byte value, so a shifted or shortened copy shows up. The tags are
  // written over the first bytes afterwards.
  for (size_t i = 0; i < item_92.size(); ++i) item_92[i] = static_cast<uint8_t>(i * 3 + 1);
  for (size_t i = 0; i < item_81.size(); ++i) item_81[i] = static_cast<uint8_t>(i * 7 + 2);
  item_92[0] = 0x92;
  item_81[0] = 0x81;

  imu_frame_decoder d{};
  // 48 + 76 = 124 bytes fit in a payload of at most 128; the 104-byte item needs a frame of its
  // own.
  EXPECT_EQ(feed(d, frame(concat({item_92, sample_item_91()}))).back(), 1);
  EXPECT_EQ(0, std::memcmp(&d.packet_92, item_92.data(), 48));
  EXPECT_EQ(packet_bytes(d.packet_91), sample_item_91());
  EXPECT_EQ(d.packet_81.tag, 0);

  EXPECT_EQ(feed(d, frame(item_81)).back(), 1);
  EXPECT_EQ(0, std::memcmp(&d.packet_81, item_81.data(), 104));
  EXPECT_EQ(d.packet_91.tag, 0);
  EXPECT_EQ(d.packet_92.tag, 0);
}

// The packet's bytes before a short item, other than its tag, are a marker that
// must survive outside the fields the item sets.
imu_frame_decoder marked_decoder() {
  imu_frame_decoder d{};
  std::memset(&d.packet_91, 0x11, sizeof d.packet_91);
  // With the tag at zero after the fill, a 0x91 found later was set by the decoder.
  d.packet_91.tag = 0;
  return d;
}

struct ShortItemCase {
  Bytes item;
  size_t offset;                // first field the item sets
  std::vector<float> expected;  // consecutive floats from `offset`
};

TEST(ImuFrameInput, ShortItemsSetOnlyTheirFieldsAndMark91Present) {
  // The scales can be read off the pairs: 1000 gives 1.0 for 0xA0, 15 gives 1.5 for 0xB0 and 125
  // gives 12.5 for 0xC0. In 0xD0 the first two values are divided by 100 and the third by 10, so
  // 905 is a yaw of 90.5. The -32768 case shows that values are read as signed.
  const ShortItemCase cases[] = {
      {short_item(0xA0, 1000, -2500, 32767), 12, {1.0f, -2.5f, 32.767f}},
      {short_item(0xA1, -1, 0, 980), 12, {-0.001f, 0.0f, 0.98f}},
      {short_item(0xB0, 15, -3, -32768), 24, {1.5f, -0.3f, -3276.8f}},
      {short_item(0xB1, 1, 2, 3), 24, {0.1f, 0.2f, 0.3f}},
      {short_item(0xC0, 125, -75, 400), 36, {12.5f, -7.5f, 40.0f}},
      // 0xD0 carries pitch, roll, yaw; the packet stores roll, pitch, yaw.
      {short_item(0xD0, -225, 150, 905), 48, {1.5f, -2.25f, 90.5f}},
      {float_item(0xD1, {0.5f, -0.5f, 0.25f, 1.0f}), 60, {0.5f, -0.5f, 0.25f, 1.0f}},
      {float_item(0xF0, {101325.0f}), 4, {101325.0f}},
  };
  for (const ShortItemCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag 0x" << std::hex << int(c.item[0]));
    imu_frame_decoder d = marked_decoder();
    Bytes expected_bytes = packet_bytes(d.packet_91);
    expected_bytes[0] = 0x91;
    // For 0xA0, offset 12 and three floats, bytes 12 to 23 change; apart from the tag, the others
    // must still be 0x11.
    for (size_t i = 0; i < c.expected.size(); ++i) std::memcpy(&expected_bytes[c.offset + 4 * i], &c.expected[i], 4);

    EXPECT_EQ(feed(d, frame(c.item)).back(), 1);
    EXPECT_EQ(packet_bytes(d.packet_91), expected_bytes);
    // The same floats again as numbers, which are easier to read in a failure than bytes.
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(float_at(d.packet_91, c.offset + 4 * i), c.expected[i]);
    EXPECT_EQ(d.packet_92.tag, 0);
    EXPECT_EQ(d.packet_81.tag, 0);
  }
}

TEST(ImuFrameInput, SkippedItemsKeepTheWalkInStep) {
  // Unknown tags take one byte; 0x90 takes two, so its data byte (0xD0 here)
  // is not read as a tag.
  imu_frame_decoder d = marked_decoder();
  // If 0x90 took one byte, the 0xD0 after it would start an item, and pitch would be read from D0
  // 64 as 258.08 instead of 1.0.
  const Bytes payload = concat({{0x7F, 0x00, 0x90, 0xD0}, short_item(0xD0, 100, 200, 300), {0xEE}});
  EXPECT_EQ(feed(d, frame(payload)).back(), 1);
  EXPECT_EQ(d.packet_91.tag, 0x91);
  EXPECT_EQ(value_of(d.packet_91.pitch), 1.0f);
  EXPECT_EQ(value_of(d.packet_91.roll), 2.0f);
  EXPECT_EQ(value_of(d.packet_91.yaw), 30.0f);
}

// A cut item ends the walk without making the frame bad: the result stays 1, the item before it
// counts and the cut one leaves no trace. The 0x91 case has 75 of its 76 bytes, the narrowest
// miss.
TEST(ImuFrameInput, ItemRunningPastThePayloadEndsTheWalk) {
  struct Case {
    const char* name;
    Bytes cut_item;  // an item shorter than its tag's size, last in the payload
  };
  const Case cases[] = {
      {"0x91", concat({{0x91}, Bytes(74, 0xEE)})},
      {"0x92", concat({{0x92}, Bytes(40, 0xEE)})},
      {"0x81", concat({{0x81}, Bytes(20, 0xEE)})},
      {"0xD1", {0xD1, 0xEE, 0xEE, 0xEE}},
      {"0xA0", {0xA0, 0xEE}},
      {"0x90", {0x90}},
  };
  for (const Case& c : cases) {
    imu_frame_decoder d{};
    // A longer earlier frame leaves its bytes in the frame buffer, where a walk
    // past this frame's end would find them.
    feed(d, frame(concat({sample_item_91(), Bytes(44, 0x7F)})));
    // The earlier payload has 76 + 44 = 120 bytes, while the longest one below has 7 + 75 = 82.
    ASSERT_EQ(d.packet_91.tag, 0x91) << c.name;
    const Bytes before = packet_bytes(d.packet_91);

    EXPECT_EQ(feed(d, frame(concat({short_item(0xD0, -225, 150, 905), c.cut_item}))).back(), 1) << c.name;
    // The 0xD0 item replaces only roll, pitch and yaw from offset 48; the other fields keep the
    // earlier frame's values, and the item sets the tag to 0x91 again.
    Bytes expected = before;
    const float rpy[3] = {1.5f, -2.25f, 90.5f};
    std::memcpy(&expected[48], rpy, sizeof rpy);
    EXPECT_EQ(packet_bytes(d.packet_91), expected) << c.name;
    EXPECT_EQ(d.packet_92.tag, 0) << c.name;
    EXPECT_EQ(d.packet_81.tag, 0) << c.name;
  }
}

TEST(ImuFrameInput, RandomBytesNeverBreakTheState) {
  // A fixed seed repeats the same bytes on each run, and so the state in which the two closing
  // frames arrive.
  std::mt19937 random(12345);
  imu_frame_decoder d{};
  for (int i = 0; i < 300000; ++i) {
    uint8_t byte = static_cast<uint8_t>(random());
    // Sync pairs and short lengths now and then, so frames actually start.
    if (i % 97 == 0) byte = 0x5A;
    if (i % 97 == 1) byte = 0xA5;
    // This zeroes the high length byte while the low one stays random, giving lengths from 0 to
    // 255, both acceptable and too long.
    if (i % 97 == 3) byte = 0x00;
    const int r = imu_frame_input(&d, byte);
    ASSERT_TRUE(r == -1 || r == 0 || r == 1);
    ASSERT_GE(d.byte_count, 0);
    ASSERT_LE(d.byte_count, 134);
    // Must hold after each call, so a length over 128 may not stay here once it has been refused.
    ASSERT_LE(d.payload_length, 128);
  }
  // Random frames almost never carry a good CRC, but the stream must still decode.
  EXPECT_EQ(feed(d, concat({kEmptyFrame, kEmptyFrame})).back(), 1);
}

// The fill shows where the terminator was put: strlen matches n only if the text ends exactly
// there. Not usable when no packet is present, because nothing is written then and strlen would
// give the whole capacity.
std::string dump(const imu_frame_decoder& d, size_t capacity = 4096) {
  std::string buffer(capacity, '\x7E');
  const int n = imu_frame_dump(&d, buffer.data(), capacity);
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer.c_str()));
  return buffer.substr(0, static_cast<size_t>(n));
}

TEST(ImuFrameDump, Packet91Text) {
  imu_frame_decoder d{};
  feed(d, frame(sample_item_91()));
  // Acceleration is printed times 9.8, so the stored 0.5 appears as 4.900; the other values keep
  // their scale.
  EXPECT_EQ(dump(d),
            "tag:            0x91\r\n"
            "sync_time(ms):  1500\r\n"
            "acc(m/s^(2)):   4.900 -9.800 9.800\r\n"
            "gyr(deg/s):     10.000 20.000 -30.000\r\n"
            "mag(uT):        1.000 2.000 3.000\r\n"
            "Roll/Pitch/Yaw(deg):10.000 20.000 30.000\r\n"
            "timestamp(ms):  123456\r\n");
}

// Builds both items by offset, with resize() filling the gaps with zeros. The nine int16 values
// are gyr, acc, mag in that order: 1000 is one radian per second, printed as 57.296 degrees, and
// the acc value 100 prints as 0.488. In the 0x81 item longitude comes before latitude, both in
// units of 1e-7 degrees, while the text gives latitude first.
imu_frame_decoder decoder_with_92_and_81() {
  Bytes item_92 = {0x92, 0x00, 0x00, 31};
  put_u16(item_92, 250);
  item_92.resize(10, 0);
  for (int16_t v : {1000, 0, -1000, 100, -200, 2000, 100, 200, 300}) put_u16(item_92, static_cast<uint16_t>(v));
  for (int32_t v : {1500, -2500, 359999}) put_u32(item_92, static_cast<uint32_t>(v));
  item_92.resize(48, 0);

  Bytes item_81(12, 0);
  item_81[0] = 0x81;
  for (int16_t v : {1000, 0, -1000, 100, -200, 2000, 100, 200, 300}) put_u16(item_81, static_cast<uint16_t>(v));
  item_81.resize(42, 0);
  for (int16_t v : {150, -225, 9050}) put_u16(item_81, static_cast<uint16_t>(v));
  item_81.resize(56, 0);
  for (int32_t v : {117654321, 481234567, 520250}) put_u32(item_81, static_cast<uint32_t>(v));
  item_81.resize(70, 0);
  item_81.push_back(4);
  item_81.push_back(12);
  item_81.resize(104, 0);

  imu_frame_decoder d{};
  feed(d, frame(item_92));
  // Copied before the next frame, which holds no 0x92 item and so clears that tag.
  const imu_packet_92 packet_92 = d.packet_92;
  feed(d, frame(item_81));
  // Both items do not fit in one frame; put the first back so that both show.
  d.packet_92 = packet_92;
  return d;
}

TEST(ImuFrameDump, Packets92And81Text) {
  EXPECT_EQ(dump(decoder_with_92_and_81()),
            "tag:            0x92\r\n"
            "temperature     31\r\n"
            "sync_time(ms):  250\r\n"
            "acc(m/s^(2)):   0.488 -0.977 9.766\r\n"
            "gyr(deg/s):     57.296 0.000 -57.296\r\n"
            "mag(uT):        3.052 6.103 9.155\r\n"
            "Roll/Pitch/Yaw(deg):1.500 -2.500 359.999\r\n"
            "tag:            0x81\r\n"
            "solq_pos:       4\r\n"
            "sat number:     12\r\n"
            "Lat/Lon(deg):   48.1234567 11.7654321\r\n"
            "height(m):      520.250\r\n"
            "acc(m/s^(2)):   0.488 -0.977 9.766\r\n"
            "gyr(deg/s):     57.296 0.000 -57.296\r\n"
            "mag(uT):        3.052 6.103 9.155\r\n"
            "Roll/Pitch/Yaw(deg):1.500 -2.250 90.500\r\n");
}

TEST(ImuFrameDump, PacketsInTheOrder91Then92) {
  imu_frame_decoder d{};
  Bytes item_92(48, 0);
  item_92[0] = 0x92;
  // The payload has 0x92 first, so the order of the text cannot come from the order of arrival.
  feed(d, frame(concat({item_92, sample_item_91()})));
  const std::string text = dump(d);
  EXPECT_EQ(text.find("tag:            0x91\r\n"), 0u);
  EXPECT_NE(text.find("tag:            0x92\r\n"), std::string::npos);
}

TEST(ImuFrameDump, NothingPresentWritesNothing) {
  imu_frame_decoder d{};
  feed(d, kEmptyFrame);
  // With no packet present not even a terminator is written, so the old contents must survive.
  char buffer[8] = "keepme";
  EXPECT_EQ(imu_frame_dump(&d, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "keepme");
}

TEST(ImuFrameDump, TextIsCutToCapacity) {
  const imu_frame_decoder d = decoder_with_92_and_81();
  const std::string full = dump(d);
  // The first line is 22 characters long with its line end. Capacity 22 keeps 21 of them and cuts
  // between \r and \n, 23 keeps the line whole, and 1 leaves room for the terminator alone. At
  // full.size() the last character is lost; one more byte keeps it.
  for (size_t capacity : {size_t{1}, size_t{2}, size_t{10}, size_t{22}, size_t{23}, size_t{100}, full.size(),
                          full.size() + 1}) {
    std::string buffer(capacity + 8, '\x7E');  // guard bytes after the capacity
    const int n = imu_frame_dump(&d, buffer.data(), capacity);
    const size_t kept = std::min(full.size(), capacity - 1);
    EXPECT_EQ(static_cast<size_t>(n), kept) << capacity;
    EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, kept)) << capacity;
    EXPECT_EQ(buffer.substr(capacity), std::string(8, '\x7E')) << capacity;
  }
  char untouched = '\x7E';
  // Capacity 0 has no room for a terminator, so the buffer may not be touched at all.
  EXPECT_EQ(imu_frame_dump(&d, &untouched, 0), 0);
  EXPECT_EQ(untouched, '\x7E');
}

}  // namespace
