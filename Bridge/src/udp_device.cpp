#include "udp_device.h"

#include "config_problems.h"
#include "json.h"

#include <cstdio>

namespace {

constexpr int kTimeoutUs = 10000;

std::shared_ptr<orvek::udp::Client> create_port_client(const Json::Value& entry, const char* port_key) {
  const auto port = static_cast<unsigned short>(Json::get_int(entry, port_key, 0));
  return orvek::udp::create_client(Json::get_string(entry, "ip", ""), port, kTimeoutUs);
}

}  // namespace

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
  if (recorder_) recorder_->push(name_ + "@request", request);

  orvek::udp::Client* client;
  if (protocol == UDPProtocol::Json) {
    client = json_client_.get();
  } else if (protocol == UDPProtocol::FastBinary) {
    client = fastbinary_client_.get();
  } else {
    printf("Unknow protocol: %d\n", static_cast<int>(protocol));
    return std::string();
  }

  char reply[kReplyCapacity];
  // A device that was never initialised has no client and gets no answer.
  const int received = client ? client->sendrecv(request.data(), request.size(), reply, sizeof reply) : -1;
  if (received < 1) {
    if (failures_.failed(FailureKind::NoResponse)) {
      printf("No response message from UDP. request = %s, name = %s, config = %s, nbytes = %d\n", request.c_str(),
             name_.c_str(), config_.toStyledString().c_str(), received);
    }
    return std::string();
  }
  std::string response(reply, static_cast<size_t>(received));
  if (recorder_) recorder_->push(name_ + "@reponse", response);
  return response;
}
