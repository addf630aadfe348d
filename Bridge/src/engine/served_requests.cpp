#include "engine/served_requests.h"

#include "dds/request_kinds.h"

#include <cstring>

namespace {

// The IMU ignores the request text and answers with its newest frame: a request of any
// other kind would be answered "OK" with values that mean nothing for it.
constexpr SingleKindDevice kSingleKindDevices[] = {
    {request_kind::IMUState::device_type, request_kind::IMUState::worker, "an IMU", "imu state requests"},
};

}  // namespace

const SingleKindDevice* refusing_device(const char* device_type, const char* worker) {
  for (const SingleKindDevice& device : kSingleKindDevices) {
    if (std::strcmp(device.type, device_type) == 0) {
      return std::strcmp(device.worker, worker) == 0 ? nullptr : &device;
    }
  }
  return nullptr;
}
