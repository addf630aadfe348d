/*
 * Gives devices a default timed exchange: the clock is read right after sendrecv() returns, so a
 * failed exchange gets a time too.
 */
#include "devices/device_instance.h"

#include "base/wall_clock.h"

DeviceReply DeviceInstance::exchange(const std::string& request, UDPProtocol protocol) {
  DeviceReply reply;
  reply.bytes = sendrecv(request, protocol);
  reply.arrival_ns = get_current_timestamp();
  return reply;
}

void DeviceInstance::set_recorder(const std::shared_ptr<MessageRecorder>& recorder) { recorder_ = recorder; }
