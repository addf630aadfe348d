#pragma once
// Decoder of the IMU's serial frames: 5A A5, a little-endian payload length
// (at most 128), a CRC-16/XMODEM over everything but the CRC field, then a
// payload of tagged items. Bytes go in one at a time; decoded packets land in a
// state record the caller owns.

#include <cstddef>
#include <cstdint>

// The packets are byte images of the items on the wire, which are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packet images assume a little-endian host");

#pragma pack(push, 1)

struct imu_packet_91 {
  uint8_t tag;  // 0x91 when present in the last good frame
  uint16_t sync_time;  // ms
  int8_t temperature;
  float pressure;
  uint32_t system_time_ms;
  float acc[3];  // g
  float gyr[3];  // deg/s
  float mag[3];  // uT
  float roll;    // deg
  float pitch;
  float yaw;
  float quat[4];  // w, x, y, z
};

// The HI91 packet's real values as the bus carries them, one row each: ROW(name, value),
// `name` both the reply's member and the message's field, `value` read from packet `p`.
#define IMU_PACKET_91_REALS(ROW, p)      \
  ROW(pressure, (p).pressure)            \
  ROW(sync_time, (p).sync_time / 1000.0f) \
  ROW(roll, (p).roll)                    \
  ROW(pitch, (p).pitch)                  \
  ROW(yaw, (p).yaw)                      \
  ROW(acceleration_x, (p).acc[0])        \
  ROW(acceleration_y, (p).acc[1])        \
  ROW(acceleration_z, (p).acc[2])        \
  ROW(gyroscope_x, (p).gyr[0])           \
  ROW(gyroscope_y, (p).gyr[1])           \
  ROW(gyroscope_z, (p).gyr[2])           \
  ROW(magnetometer_x, (p).mag[0])        \
  ROW(magnetometer_y, (p).mag[1])        \
  ROW(magnetometer_z, (p).mag[2])        \
  ROW(quaternion_w, (p).quat[0])         \
  ROW(quaternion_x, (p).quat[1])         \
  ROW(quaternion_y, (p).quat[2])         \
  ROW(quaternion_z, (p).quat[3])

struct imu_packet_92 {
  uint8_t tag;  // 0x92 when present in the last good frame
  uint8_t reserved_1[2];
  int8_t temperature;
  uint16_t sync_time;  // ms
  uint8_t reserved_6[4];
  int16_t gyr[3];  // x 0.05729578018188477 deg/s
  int16_t acc[3];  // x 0.0048828 m/s^2
  int16_t mag[3];  // x 0.030517 uT
  int32_t roll;    // x 0.001 deg
  int32_t pitch;
  int32_t yaw;
  uint8_t reserved_40[8];
};

struct imu_packet_81 {
  uint8_t tag;  // 0x81 when present in the last good frame
  uint8_t reserved_1[11];
  int16_t gyr[3];  // x 0.05729578018188477 deg/s
  int16_t acc[3];  // x 0.0048828 m/s^2
  int16_t mag[3];  // x 0.030517 uT
  uint8_t reserved_30[12];
  int16_t roll;  // x 0.01 deg
  int16_t pitch;
  uint16_t yaw;
  uint8_t reserved_48[8];
  int32_t longitude;  // x 1e-7 deg
  int32_t latitude;
  int32_t height;  // x 0.001 m
  uint8_t reserved_68[2];
  uint8_t solq_pos;
  uint8_t sat_number;
  uint8_t reserved_72[32];
};

#pragma pack(pop)

static_assert(sizeof(imu_packet_91) == 76, "0x91 item size");
static_assert(sizeof(imu_packet_92) == 48, "0x92 item size");
static_assert(sizeof(imu_packet_81) == 104, "0x81 item size");
static_assert(offsetof(imu_packet_91, quat) == 60, "0x91 layout");
static_assert(offsetof(imu_packet_92, roll) == 28, "0x92 layout");
static_assert(offsetof(imu_packet_81, longitude) == 56, "0x81 layout");
static_assert(offsetof(imu_packet_81, solq_pos) == 70, "0x81 layout");

constexpr int kImuMaxPayload = 128;
constexpr int kImuHeaderSize = 6;

// All zero before the first byte; may be zeroed again at any time.
struct imu_frame_decoder {
  int32_t byte_count;      // bytes of the current frame so far; 0 while hunting
  int32_t payload_length;  // valid once the header is in
  uint8_t frame[kImuHeaderSize + kImuMaxPayload];  // while hunting, [0..1] are the last two bytes seen
  // Packets of the last good frame; one was present exactly when its tag byte
  // holds its tag value.
  imu_packet_91 packet_91;
  imu_packet_92 packet_92;
  imu_packet_81 packet_81;
};

// 0: more bytes needed; 1: the byte completed a good frame, now decoded into the
// packets; -1: the byte completed a rejected frame (length over 128 or CRC
// mismatch) and the packets are untouched. After a rejection the search goes on
// one byte after the rejected sync pair, through the bytes already taken: a real
// frame among them is still found, and when it completes with this byte the
// result is 1 (the packets then hold the last good frame found).
int imu_frame_input(imu_frame_decoder* state, uint8_t byte);

// Text of the packets present, one "label value(s)\r\n" line each, cut to fit
// `capacity` and always terminated when capacity is above 0. Returns the length
// of the text written.
int imu_frame_dump(const imu_frame_decoder* state, char* buffer, size_t capacity);
