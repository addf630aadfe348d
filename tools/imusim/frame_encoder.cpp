/*
 * Packs sensor values into the binary frames of the simulated serial line. The caller builds a
 * payload by joining the results of encode_item, which picks a layout by tag, and encode_frame
 * then puts sync bytes, length and CRC in front of it. Every layout goes through Item, which
 * writes low byte first and scales, rounds and limits the integer fields. Nothing here keeps state
 * between calls; the CRC table is a constant.
 */
#include "frame_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace imusim {

namespace {

// Entry n is the CRC of the single byte n. Bits shifted past bit 15 pile up in value and are
// dropped by the final cast: for 1, seven shifts give 0x8000 and the eighth gives 0x11021, stored
// as 0x1021.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned top = 0; top < 256; ++top) {
    unsigned value = top << 8;
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x8000u) ? ((value << 1) ^ 0x1021u) : (value << 1);
    table[top] = static_cast<uint16_t>(value);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// Little-endian field writer over a fixed-size item image.
class Item {
 public:
  // The image starts zeroed, so bytes that no field covers go out as 0. The size must be at least
  // 1 for the tag.
  Item(uint8_t tag, size_t size) : bytes_(size, 0) { bytes_[0] = tag; }

  void u8(size_t offset, uint8_t v) { bytes_.at(offset) = v; }
  void u16(size_t offset, uint16_t v) { put(offset, v, 2); }
  void u32(size_t offset, uint32_t v) { put(offset, v, 4); }
  void i16(size_t offset, double v) { u16(offset, static_cast<uint16_t>(static_cast<int16_t>(clamp(v, -32768, 32767)))); }
  void i32(size_t offset, double v) {
    u32(offset, static_cast<uint32_t>(static_cast<int32_t>(clamp(v, -2147483648.0, 2147483647.0))));
  }
  void f32(size_t offset, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(offset, bits);
  }
  void i16x3(size_t offset, const float v[3], double scale) {
    for (size_t i = 0; i < 3; ++i) i16(offset + 2 * i, v[i] * scale);
  }
  void f32s(size_t offset, const float* v, size_t count) {
    for (size_t i = 0; i < count; ++i) f32(offset + 4 * i, v[i]);
  }

  Bytes take() { return std::move(bytes_); }

 private:
  // Rounds before limiting, and limits before the callers cast, because converting an out-of-range
  // double to an integer is undefined. A pitch of -2.25 at scale 100 becomes -225, sent as 1F FF.
  static double clamp(double v, double low, double high) { return std::min(std::max(std::round(v), low), high); }

  void put(size_t offset, uint32_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes_.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
  }

  Bytes bytes_;
};

// Raw units of the 0x92 and 0x81 items.
constexpr double kGyrUnit = 0.05729578018188477;  // deg/s
// Acceleration arrives in g, so it is multiplied by kGravity before being divided by this unit:
// 0.98 g is 9.604 m/s^2, sent as 1967.
constexpr double kAccUnit = 0.0048828;            // m/s^2
constexpr double kMagUnit = 0.030517;             // uT
constexpr double kGravity = 9.8;

Bytes item_91(const ImuValues& v) {
  Item item(0x91, 76);
  item.u16(1, v.sync_time_ms);
  item.u8(3, static_cast<uint8_t>(v.temperature));
  item.f32(4, v.pressure);
  item.u32(8, v.system_time_ms);
  item.f32s(12, v.acc, 3);
  item.f32s(24, v.gyr, 3);
  item.f32s(36, v.mag, 3);
  item.f32(48, v.roll);
  item.f32(52, v.pitch);
  item.f32(56, v.yaw);
  item.f32s(60, v.quat, 4);
  return item.take();
}

Bytes item_92(const ImuValues& v) {
  Item item(0x92, 48);
  item.u8(3, static_cast<uint8_t>(v.temperature));
  item.u16(4, v.sync_time_ms);
  item.i16x3(10, v.gyr, 1.0 / kGyrUnit);
  item.i16x3(16, v.acc, kGravity / kAccUnit);
  item.i16x3(22, v.mag, 1.0 / kMagUnit);
  item.i32(28, v.roll * 1000.0);
  item.i32(32, v.pitch * 1000.0);
  item.i32(36, v.yaw * 1000.0);
  return item.take();
}

Bytes item_81(const ImuValues& v) {
  Item item(0x81, 104);
  item.i16x3(12, v.gyr, 1.0 / kGyrUnit);
  item.i16x3(18, v.acc, kGravity / kAccUnit);
  item.i16x3(24, v.mag, 1.0 / kMagUnit);
  item.i16(42, v.roll * 100.0);
  item.i16(44, v.pitch * 100.0);
  // Sent unsigned, so a negative yaw is first turned into its positive equivalent: -90 becomes 270
  // and goes out as 27000, while 90.5 stays 9050.
  item.u16(46, static_cast<uint16_t>(std::lround(std::fmod(v.yaw + 360.0, 360.0) * 100.0)));
  item.i32(56, v.longitude * 1e7);
  item.i32(60, v.latitude * 1e7);
  item.i32(64, v.height * 1000.0);
  item.u8(70, v.solq_pos);
  item.u8(71, v.sat_number);
  return item.take();
}

Bytes short_triple(uint8_t tag, const float v[3], double scale) {
  Item item(tag, 7);
  item.i16x3(1, v, scale);
  return item.take();
}

// Pitch comes before roll here, unlike in the larger items. Yaw is in tenths of a degree because
// hundredths would overflow 16 signed bits above 327.67.
Bytes item_euler(uint8_t tag, const ImuValues& v) {
  Item item(tag, 7);
  item.i16(1, v.pitch * 100.0);
  item.i16(3, v.roll * 100.0);
  item.i16(5, v.yaw * 10.0);
  return item.take();
}

Bytes item_quat(uint8_t tag, const ImuValues& v) {
  Item item(tag, 17);
  item.f32s(1, v.quat, 4);
  return item.take();
}

Bytes item_pressure(uint8_t tag, const ImuValues& v) {
  Item item(tag, 5);
  item.f32(1, v.pressure);
  return item.take();
}

}  // namespace

Bytes encode_item(uint8_t tag, const ImuValues& v) {
  switch (tag) {
    case 0x91: return item_91(v);
    case 0x92: return item_92(v);
    case 0x81: return item_81(v);
    case 0x90: return Bytes{tag, 0x00};
    case 0xA0: case 0xA1: return short_triple(tag, v.acc, 1000.0);
    case 0xB0: case 0xB1: return short_triple(tag, v.gyr, 10.0);
    case 0xC0: return short_triple(tag, v.mag, 10.0);
    case 0xD0: return item_euler(tag, v);
    case 0xD1: return item_quat(tag, v);
    case 0xF0: return item_pressure(tag, v);
    default: return Bytes{tag};
  }
}

// Passing an earlier result as crc continues the sum, so data held in separate buffers gives the
// same value as one joined buffer.
uint16_t crc16_xmodem(const uint8_t* bytes, size_t count, uint16_t crc) {
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
  }
  return crc;
}

// The CRC covers the four header bytes and the payload, but not itself, although it is sent
// between them. A 76-byte payload starts 5A A5 4C 00 and makes a frame of 82 bytes. Inverting all
// CRC bits guarantees a mismatch.
Bytes encode_frame(const Bytes& payload, bool corrupt_crc) {
  Bytes frame = {0x5A, 0xA5, static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  uint16_t crc = crc16_xmodem(frame.data(), frame.size());
  crc = crc16_xmodem(payload.data(), payload.size(), crc);
  if (corrupt_crc) crc ^= 0xFFFF;
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace imusim
