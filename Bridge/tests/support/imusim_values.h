#pragma once
// What imusim sends unless told otherwise, as the bridge publishes it.

#include "dds/Talvex.h"

#include <gtest/gtest.h>

namespace test_support {

// An IMUStateResponse, or the IMU part of a whole-robot state, which has the same members.
template <class Frame>
void expect_imusim_values(const Frame& response) {
  EXPECT_EQ(response.frame_type, "HI91");
  EXPECT_EQ(response.temperature, 25.0f);
  EXPECT_EQ(response.pressure, 101325.0f);
  EXPECT_EQ(response.sync_time, 1.5f);
  EXPECT_EQ(response.roll, 1.5f);
  EXPECT_EQ(response.pitch, -2.25f);
  EXPECT_EQ(response.yaw, 90.5f);
  EXPECT_FLOAT_EQ(response.acceleration_z, 0.98f);
  EXPECT_EQ(response.magnetometer_z, 40.0f);
  EXPECT_EQ(response.quaternion_w, 0.5f);
}

}  // namespace test_support
