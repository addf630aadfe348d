#include "device_instance.h"

#include "imu_device.h"
#include "json.h"
#include "udp_device.h"

#include <initializer_list>

namespace {

template <class Device>
std::shared_ptr<DeviceInstance> construct() {
  return std::make_shared<Device>();
}

struct DeviceRow {
  const char* type;
  std::shared_ptr<DeviceInstance> (*construct)();
};

// One row per creatable class, compared in this order.
constexpr std::initializer_list<DeviceRow> kDeviceTable = {
    {"MotorV2", construct<MotorV2Instance>},
    {"Encoder", construct<EncoderInstance>},
    {"IMU", construct<IMUInstance>},
};

}  // namespace

void DeviceInstance::set_recorder(const std::shared_ptr<MessageRecorder>& recorder) { recorder_ = recorder; }

std::shared_ptr<DeviceInstance> DeviceInstance::create_by_json(const std::string& name, const Json::Value& entry) {
  const std::string type = Json::get_string(entry, "type", "");
  for (const DeviceRow& row : kDeviceTable) {
    if (type != row.type) continue;
    std::shared_ptr<DeviceInstance> device = row.construct();
    device->name_ = name;
    device->config_ = entry;
    if (!device->init(entry)) return nullptr;
    return device;
  }
  return nullptr;
}
