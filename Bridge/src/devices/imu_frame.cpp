#include "devices/imu_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kSync0 = 0x5A;
constexpr uint8_t kSync1 = 0xA5;

// Bit by bit: only the byte that completes a frame pays for it, and no table is kept.
uint16_t crc16_xmodem(uint16_t crc, const uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    crc ^= static_cast<uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

float read_i16_over(const uint8_t* p, float divisor) {
  return static_cast<float>(static_cast<int16_t>(read_u16(p))) / divisor;
}

float read_f32(const uint8_t* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Short items update part of the 0x91 packet; `item` points at the tag byte.
// The packet's floats are unaligned, so a triple is stored by its byte offset.
template <size_t offset, int divisor>
void decode_triple(imu_packet_91& p, const uint8_t* item) {
  for (size_t i = 0; i < 3; ++i) {
    const float value = read_i16_over(item + 1 + 2 * i, static_cast<float>(divisor));
    std::memcpy(reinterpret_cast<uint8_t*>(&p) + offset + sizeof(float) * i, &value, sizeof value);
  }
}

void decode_euler(imu_packet_91& p, const uint8_t* item) {
  p.pitch = read_i16_over(item + 1, 100.0f);
  p.roll = read_i16_over(item + 3, 100.0f);
  p.yaw = read_i16_over(item + 5, 10.0f);
}

void decode_quat(imu_packet_91& p, const uint8_t* item) {
  for (int i = 0; i < 4; ++i) p.quat[i] = read_f32(item + 1 + 4 * i);
}

void decode_pressure(imu_packet_91& p, const uint8_t* item) { p.pressure = read_f32(item + 1); }

using ItemHandler = void (*)(imu_frame_decoder&, const uint8_t* item);

template <class Packet, Packet imu_frame_decoder::*packet>
void copy_packet(imu_frame_decoder& s, const uint8_t* item) {
  std::memcpy(&(s.*packet), item, sizeof(Packet));
}

template <void (*decode)(imu_packet_91&, const uint8_t*)>
void update_91(imu_frame_decoder& s, const uint8_t* item) {
  decode(s.packet_91, item);
  s.packet_91.tag = 0x91;
}

void skip(imu_frame_decoder&, const uint8_t*) {}

struct ItemRow {
  uint8_t tag;
  int size;  // tag byte included
  ItemHandler apply;
};

constexpr ItemRow kItemTable[] = {
    {0x91, sizeof(imu_packet_91), copy_packet<imu_packet_91, &imu_frame_decoder::packet_91>},
    {0x92, sizeof(imu_packet_92), copy_packet<imu_packet_92, &imu_frame_decoder::packet_92>},
    {0x81, sizeof(imu_packet_81), copy_packet<imu_packet_81, &imu_frame_decoder::packet_81>},
    {0x90, 2, skip},
    {0xA0, 7, update_91<decode_triple<offsetof(imu_packet_91, acc), 1000>>},
    {0xA1, 7, update_91<decode_triple<offsetof(imu_packet_91, acc), 1000>>},
    {0xB0, 7, update_91<decode_triple<offsetof(imu_packet_91, gyr), 10>>},
    {0xB1, 7, update_91<decode_triple<offsetof(imu_packet_91, gyr), 10>>},
    {0xC0, 7, update_91<decode_triple<offsetof(imu_packet_91, mag), 10>>},
    {0xD0, 7, update_91<decode_euler>},
    {0xD1, 17, update_91<decode_quat>},
    {0xF0, 5, update_91<decode_pressure>},
};

constexpr ItemRow kUnknownItem = {0, 1, skip};

const ItemRow& find_item(uint8_t tag) {
  for (const ItemRow& row : kItemTable) {
    if (row.tag == tag) return row;
  }
  return kUnknownItem;
}

void decode_payload(imu_frame_decoder& s) {
  s.packet_91.tag = 0;
  s.packet_92.tag = 0;
  s.packet_81.tag = 0;
  const uint8_t* payload = s.frame + kImuHeaderSize;
  for (int offset = 0; offset < s.payload_length;) {
    const ItemRow& row = find_item(payload[offset]);
    // An item cut off by the end of the payload would be read from bytes that
    // are not part of this frame: the walk ends there, earlier items stand.
    if (offset + row.size > s.payload_length) break;
    row.apply(s, payload + offset);
    offset += row.size;
  }
}

// One byte through the two-state machine. On a rejection `rejected` gets the length
// of the rejected frame's bytes, which are still in the frame buffer.
int step(imu_frame_decoder& s, uint8_t byte, int& rejected) {
  if (s.byte_count == 0) {
    s.frame[0] = s.frame[1];
    s.frame[1] = byte;
    if (s.frame[0] == kSync0 && s.frame[1] == kSync1) s.byte_count = 2;
    return 0;
  }

  s.frame[s.byte_count++] = byte;
  if (s.byte_count == kImuHeaderSize) {
    // A rejected length is never stored, so the record always holds a valid one.
    const int length = read_u16(s.frame + 2);
    if (length > kImuMaxPayload) {
      rejected = s.byte_count;
      s.byte_count = 0;
      return -1;
    }
    s.payload_length = length;
  }
  if (s.byte_count < kImuHeaderSize || s.byte_count < kImuHeaderSize + s.payload_length) return 0;

  s.byte_count = 0;
  uint16_t crc = crc16_xmodem(0, s.frame, 4);
  crc = crc16_xmodem(crc, s.frame + kImuHeaderSize, s.payload_length);
  if (crc != read_u16(s.frame + 4)) {
    rejected = kImuHeaderSize + s.payload_length;
    return -1;
  }

  decode_payload(s);
  return 1;
}

}  // namespace

int imu_frame_input(imu_frame_decoder* state, uint8_t byte) {
  imu_frame_decoder& s = *state;
  // The bytes still to go through the machine: this one and, after a rejection, the
  // bytes that followed the rejected sync pair. A false sync pair inside a frame's
  // payload can swallow the next real header; searching its bytes again finds it.
  // Each rejection gives back two bytes fewer than it took, so the frame buffer and
  // this queue together never hold more than a frame.
  constexpr int kCapacity = kImuHeaderSize + kImuMaxPayload;
  uint8_t queue[kCapacity];
  int queued = 1;
  queue[0] = byte;
  int result = 0;
  for (int next = 0; next < queued;) {
    int rejected = 0;
    const int r = step(s, queue[next++], rejected);
    if (r == 1) result = 1;
    if (r != -1) continue;
    if (result == 0) result = -1;
    uint8_t rest[kCapacity];
    const int again = rejected - 2;
    std::memcpy(rest, s.frame + 2, static_cast<size_t>(again));
    std::memcpy(rest + again, queue + next, static_cast<size_t>(queued - next));
    queued = again + queued - next;
    std::memcpy(queue, rest, static_cast<size_t>(queued));
    next = 0;
    // The window ends on the rejected sync pair's second byte, which starts no pair.
    s.frame[1] = kSync1;
  }
  return result;
}

namespace {

// Appends formatted lines, each cut to the room that is left.
class TextSink {
 public:
  TextSink(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_ > 0) buffer_[0] = '\0';
  }

  __attribute__((format(printf, 2, 3))) void line(const char* format, ...) {
    if (length_ + 1 >= capacity_) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer_ + length_, capacity_ - length_, format, args);
    va_end(args);
    if (n <= 0) return;
    const size_t room = capacity_ - length_ - 1;
    length_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  }

  void triple(const char* label, double x, double y, double z) { line("%-16s%.3f %.3f %.3f\r\n", label, x, y, z); }

  int length() const { return static_cast<int>(length_); }

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

constexpr double kGyrScale = 0.05729578018188477;
constexpr double kAccScale = 0.0048828;
constexpr double kMagScale = 0.030517;

void dump_91(TextSink& out, const imu_packet_91& p) {
  out.line("%-16s0x%X\r\n", "tag:", p.tag);
  out.line("%-16s%d\r\n", "sync_time(ms):", p.sync_time);
  out.triple("acc(m/s^(2)):", p.acc[0] * 9.8f, p.acc[1] * 9.8f, p.acc[2] * 9.8f);
  out.triple("gyr(deg/s):", p.gyr[0], p.gyr[1], p.gyr[2]);
  out.triple("mag(uT):", p.mag[0], p.mag[1], p.mag[2]);
  out.triple("Roll/Pitch/Yaw(deg):", p.roll, p.pitch, p.yaw);
  out.line("%-16s%u\r\n", "timestamp(ms):", p.system_time_ms);
}

void dump_92(TextSink& out, const imu_packet_92& p) {
  out.line("%-16s0x%X\r\n", "tag:", p.tag);
  out.line("%-16s%d\r\n", "temperature", p.temperature);
  out.line("%-16s%d\r\n", "sync_time(ms):", p.sync_time);
  out.triple("acc(m/s^(2)):", p.acc[0] * kAccScale, p.acc[1] * kAccScale, p.acc[2] * kAccScale);
  out.triple("gyr(deg/s):", p.gyr[0] * kGyrScale, p.gyr[1] * kGyrScale, p.gyr[2] * kGyrScale);
  out.triple("mag(uT):", p.mag[0] * kMagScale, p.mag[1] * kMagScale, p.mag[2] * kMagScale);
  out.triple("Roll/Pitch/Yaw(deg):", p.roll * 0.001, p.pitch * 0.001, p.yaw * 0.001);
}

void dump_81(TextSink& out, const imu_packet_81& p) {
  out.line("%-16s0x%X\r\n", "tag:", p.tag);
  out.line("%-16s%d\r\n", "solq_pos:", p.solq_pos);
  out.line("%-16s%d\r\n", "sat number:", p.sat_number);
  out.line("%-16s%.7f %.7f\r\n", "Lat/Lon(deg):", p.latitude * 1e-7, p.longitude * 1e-7);
  out.line("%-16s%.3f\r\n", "height(m):", p.height * 0.001);
  out.triple("acc(m/s^(2)):", p.acc[0] * kAccScale, p.acc[1] * kAccScale, p.acc[2] * kAccScale);
  out.triple("gyr(deg/s):", p.gyr[0] * kGyrScale, p.gyr[1] * kGyrScale, p.gyr[2] * kGyrScale);
  out.triple("mag(uT):", p.mag[0] * kMagScale, p.mag[1] * kMagScale, p.mag[2] * kMagScale);
  out.triple("Roll/Pitch/Yaw(deg):", p.roll * 0.01, p.pitch * 0.01, p.yaw * 0.01);
}

}  // namespace

int imu_frame_dump(const imu_frame_decoder* state, char* buffer, size_t capacity) {
  const bool has_91 = state->packet_91.tag == 0x91;
  const bool has_92 = state->packet_92.tag == 0x92;
  const bool has_81 = state->packet_81.tag == 0x81;
  if (!has_91 && !has_92 && !has_81) return 0;
  TextSink out(buffer, capacity);
  if (has_91) dump_91(out, state->packet_91);
  if (has_92) dump_92(out, state->packet_92);
  if (has_81) dump_81(out, state->packet_81);
  return out.length();
}
