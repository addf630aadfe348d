// Feeds arbitrary bytes to the IMU frame decoder and checks, after every byte,
// that its record stays in range and that rejected frames leave the packets
// alone; after every good frame, that the text dump stays inside its buffer and,
// for a frame that the byte itself completed (not one found again among the bytes
// of a rejected frame), that decoding it again over different leftover bytes gives
// the same packets. The first input byte chooses the dump's capacity (0 to 1020
// bytes).

#include "devices/imu_frame.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct Packets {
  imu_packet_91 p91;
  imu_packet_92 p92;
  imu_packet_81 p81;
};

Packets packets_of(const imu_frame_decoder& d) { return {d.packet_91, d.packet_92, d.packet_81}; }

bool same(const Packets& a, const Packets& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A good frame's packets may depend only on its own bytes and the packets
// before it, not on what earlier frames left in the rest of the frame buffer.
void check_replay(const imu_frame_decoder& d, const Packets& before, uint8_t leftover) {
  imu_frame_decoder replay;
  std::memset(&replay, leftover, sizeof replay);
  replay.byte_count = 0;
  replay.payload_length = 0;
  replay.packet_91 = before.p91;
  replay.packet_92 = before.p92;
  replay.packet_81 = before.p81;
  int r = 0;
  for (int i = 0; i < kImuHeaderSize + d.payload_length; ++i) r = imu_frame_input(&replay, d.frame[i]);
  require(r == 1);
  require(same(packets_of(replay), packets_of(d)));
}

void check_dump(const imu_frame_decoder& d, size_t capacity) {
  // Exactly `capacity` bytes on the heap, so any write past them is caught.
  std::unique_ptr<char[]> buffer(new char[capacity]);
  const int n = imu_frame_dump(&d, buffer.get(), capacity);
  const bool any = d.packet_91.tag == 0x91 || d.packet_92.tag == 0x92 || d.packet_81.tag == 0x81;
  require(n >= 0);
  if (!any || capacity == 0) {
    require(n == 0);
    return;
  }
  require(static_cast<size_t>(n) < capacity);
  require(std::strlen(buffer.get()) == static_cast<size_t>(n));
}

// Whether the next byte completes the frame being received, so that a good result
// is that frame's and it stays in the frame buffer.
bool completes_frame(const imu_frame_decoder& d) {
  if (d.byte_count < 2) return false;
  int length = d.payload_length;
  if (d.byte_count < kImuHeaderSize) {
    if (d.byte_count + 1 < kImuHeaderSize) return false;
    length = d.frame[2] | (d.frame[3] << 8);
  }
  return d.byte_count + 1 == kImuHeaderSize + length;
}

// Whether the good frame now in the frame buffer is the one `prior` was receiving,
// completed by `byte`, rather than one found again among the bytes of a rejected
// frame (the search may then have gone on past it, over the bytes that followed).
bool completed_as_received(const imu_frame_decoder& prior, const imu_frame_decoder& d, uint8_t byte) {
  return d.byte_count == 0 && kImuHeaderSize + d.payload_length == prior.byte_count + 1 &&
         std::memcmp(d.frame, prior.frame, static_cast<size_t>(prior.byte_count)) == 0 &&
         d.frame[prior.byte_count] == byte;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t capacity = static_cast<size_t>(data[0]) * 4;
  imu_frame_decoder d{};
  for (size_t i = 1; i < size; ++i) {
    const Packets before = packets_of(d);
    const imu_frame_decoder prior = d;
    const bool completes = completes_frame(d);
    const int r = imu_frame_input(&d, data[i]);
    require(r == -1 || r == 0 || r == 1);
    require(d.byte_count >= 0 && d.byte_count <= kImuHeaderSize + kImuMaxPayload);
    require(d.payload_length >= 0 && d.payload_length <= kImuMaxPayload);
    if (r == -1) require(same(before, packets_of(d)));
    if (r == 1) {
      require(d.packet_91.tag == 0 || d.packet_91.tag == 0x91);
      require(d.packet_92.tag == 0 || d.packet_92.tag == 0x92);
      require(d.packet_81.tag == 0 || d.packet_81.tag == 0x81);
      if (completes && completed_as_received(prior, d, data[i])) {
        check_replay(d, before, 0x00);
        check_replay(d, before, 0xFF);
      }
      check_dump(d, capacity);
    }
  }
  return 0;
}
