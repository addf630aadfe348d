#pragma once
// UDP devices for tests whose peer is played by a thread of the test. A loaded machine
// can hold such a thread up for longer than a real device's time-out, so these devices
// wait longer for a reply; tests of the time-out itself keep the real one.

#include "devices/device_instance.h"
#include "devices/udp_device.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>

namespace test_support {

// Longer than any hold-up of a test thread, and below the client's limit of a second.
constexpr std::chrono::microseconds kPatientTimeout{500000};

// The motor or encoder that the entry's "type" names, created as the configuration
// creates it but with `timeout`; what creation prints is kept off the test output.
inline std::shared_ptr<UDPSendRecvDeviceInstance> create_udp_device(
    const std::string& name, const Json::Value& entry, std::chrono::microseconds timeout = kPatientTimeout) {
  testing::internal::CaptureStdout();
  std::shared_ptr<UDPSendRecvDeviceInstance> device;
  if (entry["type"] == "Encoder") {
    device = DeviceInstance::create<EncoderInstance>(name, entry, timeout);
  } else {
    device = DeviceInstance::create<MotorV2Instance>(name, entry, timeout);
  }
  testing::internal::GetCapturedStdout();
  return device;
}

}  // namespace test_support
