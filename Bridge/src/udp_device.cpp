/*
 * Exchanges requests with one device through two UDP clients, one per protocol, on separate ports
 * of the same address. init() builds the clients from the device's entry, while check_entry()
 * reports a bad address without opening a socket. sendrecv() picks the client by protocol, blocks
 * for the reply and notes the outcome in the health counters, the failure log and, when there is
 * one, the recorder. An empty string means that the exchange gave no reply.
 */
#include "udp_device.h"

#include "config_problems.h"
#include "json.h"

#include <cstdio>

namespace {

constexpr int kTimeoutUs = 10000;

std::shared_ptr<orvek::udp::ClientImpl> create_port_client(const Json::Value& entry, const char* port_key) {
  const auto port = static_cast<unsigned short>(Json::get_int(entry, port_key, 0));
  return orvek::udp::create_client(Json::get_string(entry, "ip", ""), port, kTimeoutUs);
}

}  // namespace

// Both clients are created before the result is checked, so a failure of the first does not hide
// the printed reason of the second.
bool UDPSendRecvDeviceInstance::init(const Json::Value& entry) {
  json_client_ = create_port_client(entry, "protocol_json_port");
  fastbinary_client_ = create_port_client(entry, "protocol_fastbinary_port");
  printf("Create device instance by json: [%s] [%s]\n", name_.c_str(), entry.toStyledString().c_str());
  return json_client_ && fastbinary_client_;
}

void UDPSendRecvDeviceInstance::check_entry(const Json::Value& entry, const std::string& member,
                                            ConfigProblems& problems) {
  const std::string ip_member = member + "/ip";
  std::string ip;
  try {
    ip = Json::get_string(entry, "ip", "");
  } catch (const Json::Exception&) {
    problems.wrong_type(ip_member);
    return;
  }
  // An absent ip also reads as "" above, so only isMember tells a missing address from an empty
  // one.
  if (!entry.isMember("ip")) {
    problems.missing(ip_member);
  } else if (!orvek::udp::parse_ipv4_address(ip)) {
    problems.wrong_value(ip_member, json_quoted(ip) + " is not a dotted-decimal IPv4 address");
  }
}

std::string UDPSendRecvDeviceInstance::sendrecv(const std::string& request, UDPProtocol protocol) {
  if (request.empty()) {
    printf("No response message from UDP. empty request found.\n");
    return std::string();
  }
  record_request(request);
  if (protocol != UDPProtocol::Json && protocol != UDPProtocol::FastBinary) {
    printf("Unknow protocol: %d\n", static_cast<int>(protocol));
    return std::string();
  }
  orvek::udp::Client* exchanger = client(protocol);
  char reply[kReplyCapacity];
  const DeviceHealth::Clock::time_point sent = DeviceHealth::Clock::now();
  // A device that was never initialised has no client and gets no answer.
  const int received = exchanger ? exchanger->sendrecv(request.data(), request.size(), reply, sizeof reply) : -1;
  // Both -1 (no answer in time) and 0 (an empty datagram) count as no response, since callers
  // could not tell an empty reply from a failure.
  if (received < 1) {
    report_no_response(request, received);
    return std::string();
  }
  health_.replied(sent, DeviceHealth::Clock::now());
  // Built from the byte count, so zero bytes inside a FastBinary reply are kept.
  std::string response(reply, static_cast<size_t>(received));
  record_reply(response);
  return response;
}

orvek::udp::ClientImpl* UDPSendRecvDeviceInstance::client(UDPProtocol protocol) const {
  if (protocol == UDPProtocol::Json) return json_client_.get();
  if (protocol == UDPProtocol::FastBinary) return fastbinary_client_.get();
  return nullptr;
}

void UDPSendRecvDeviceInstance::record_request(const std::string& request) {
  health_.exchange_started();
  if (recorder_) recorder_->push(name_ + "@request", request);
}

void UDPSendRecvDeviceInstance::record_reply(const std::string& reply) {
  // Readers of a recording look for this exact spelling, as in "Joint_1@reponse".
  if (recorder_) recorder_->push(name_ + "@reponse", reply);
}

void UDPSendRecvDeviceInstance::report_no_response(const std::string& request, int received) {
  // Every failure is counted, but it is printed only when failures_ lets it through.
  health_.timed_out();
  if (failures_.failed(FailureKind::NoResponse)) {
    printf("No response message from UDP. request = %s, name = %s, config = %s, nbytes = %d\n", request.c_str(),
           name_.c_str(), config_.toStyledString().c_str(), received);
  }
}
