#pragma once
// Builds IMU serial frames from a set of sensor values. Written apart from the
// bridge's decoder (own CRC, field-by-field packing) so that a fault in one is
// not hidden by the other agreeing with it.

#include <cstdint>
#include <string>
#include <vector>

namespace imusim {

using Bytes = std::vector<uint8_t>;

struct ImuValues {
  uint16_t sync_time_ms = 1500;
  int8_t temperature = 25;
  float pressure = 101325.0f;
  uint32_t system_time_ms = 1000;
  float acc[3] = {0.01f, -0.02f, 0.98f};  // g
  float gyr[3] = {0.5f, -0.3f, 1.5f};     // deg/s
  float mag[3] = {12.5f, -7.5f, 40.0f};   // uT
  float roll = 1.5f;                      // deg
  float pitch = -2.25f;
  float yaw = 90.5f;
  float quat[4] = {0.5f, 0.5f, 0.5f, 0.5f};  // w, x, y, z
  double latitude = 48.1234567;              // deg
  double longitude = 11.7654321;
  double height = 520.25;  // m
  uint8_t solq_pos = 4;
  uint8_t sat_number = 12;
};

// One payload item, tag byte first; a tag without a known layout is a lone byte.
Bytes encode_item(uint8_t tag, const ImuValues& values);

// Header, CRC and payload; with `corrupt_crc` the CRC field is wrong.
Bytes encode_frame(const Bytes& payload, bool corrupt_crc);

// CRC-16/XMODEM by table.
uint16_t crc16_xmodem(const uint8_t* bytes, size_t count, uint16_t crc = 0);

}  // namespace imusim
