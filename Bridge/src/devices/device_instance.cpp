#include "devices/device_instance.h"

#include "base/wall_clock.h"

bool udp_protocol_from_name(const std::string& name, UDPProtocol& protocol) {
  if (name == "Json") {
    protocol = UDPProtocol::Json;
  } else if (name == "FastBinary") {
    protocol = UDPProtocol::FastBinary;
  } else {
    return false;
  }
  return true;
}

DeviceReply DeviceInstance::exchange(const std::string& request, UDPProtocol protocol) {
  DeviceReply reply;
  reply.bytes = sendrecv(request, protocol);
  reply.arrival_ns = get_current_timestamp();
  return reply;
}

void DeviceInstance::set_recorder(const std::shared_ptr<MessageRecorder>& recorder) { recorder_ = recorder; }
