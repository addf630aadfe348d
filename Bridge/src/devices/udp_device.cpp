/*
 * Carries request/reply exchanges with one UDP device over a separate client for each wire form.
 * init() fills the client slots; sendrecv() is exchange() without the arrival time, and exchange()
 * picks the client by protocol, lets it send and wait, and returns bytes only for a reply that is
 * neither empty nor doubtful. The client calls back into record_request() and record_reply()
 * during the exchange, and an exchange that brings no usable reply goes to report_failure().
 * health_ and failures_ are shared by all forms, so they describe the device as a whole and not
 * one port.
 */
#include "devices/udp_device.h"

#include "base/config_problems.h"
#include "base/json.h"
#include "base/log_event.h"
#include "base/printable_text.h"

#include <cstring>

namespace {

// An exchange of no wire form records its request as text.
PayloadForm payload_form(UDPProtocol protocol) {
  const WireForm* form = wire_form(protocol);
  return form ? form->payload : PayloadForm::Text;
}

std::shared_ptr<orvek::udp::ClientImpl> create_port_client(const Json::Value& entry, const char* key,
                                                          std::chrono::microseconds timeout) {
  // The port must already lie within 16 bits, because the cast keeps only the low ones: 70000
  // would become 4464. The time-out travels as an int of microseconds, so the default is passed as
  // 10000.
  const auto port = static_cast<unsigned short>(Json::get_int(entry, key, 0));
  return orvek::udp::create_client(Json::get_string(entry, "ip", ""), port, static_cast<int>(timeout.count()));
}

}  // namespace

bool UDPSendRecvDeviceInstance::init(const Json::Value& entry) {
  bool created = true;
  // A form whose client cannot be created leaves its slot null and makes the result false, but the
  // loop goes on, so the other form still gets its client.
  for (const WireForm& form : kWireForms) {
    auto& port_client = clients_[wire_form_index(form)];
    port_client = create_port_client(entry, form.port_member, exchange_timeout_);
    if (port_client) {
      // The client is given a pointer into this object. health_ is inherited and clients_ is a
      // member here, so this object's hold on the clients is released before health_ is destroyed.
      port_client->count_extra_datagrams_in(&health_);
    } else {
      created = false;
    }
  }
  log_event(LOG_INFO, name_.c_str(), "Create device instance by json: [%s] [%s]\n", printable_text(name_).c_str(),
            entry.toStyledString().c_str());
  return created;
}

void UDPSendRecvDeviceInstance::check_entry(const Json::Value& entry, const std::string& member,
                                            ConfigProblems& problems) {
  const std::string ip_member = member + "/ip";
  std::string ip;
  // A value of the wrong type ends the check here, so one "ip" gives at most one problem.
  try {
    ip = Json::get_string(entry, "ip", "");
  } catch (const Json::Exception&) {
    problems.wrong_type(ip_member);
    return;
  }
  // Presence is tested before the address is parsed, so an absent "ip" is reported as missing and
  // not as a malformed address.
  if (!entry.isMember("ip")) {
    problems.missing(ip_member);
  } else if (!orvek::udp::parse_ipv4_address(ip)) {
    problems.wrong_value(ip_member, json_quoted(ip) + " is not a dotted-decimal IPv4 address");
  }
}

// An empty result can only mean failure, since exchange() turns away replies of less than one
// byte.
std::string UDPSendRecvDeviceInstance::sendrecv(const std::string& request, UDPProtocol protocol) {
  return exchange(request, protocol).bytes;
}

DeviceReply UDPSendRecvDeviceInstance::exchange(const std::string& request, UDPProtocol protocol) {
  DeviceReply reply;
  if (request.empty()) {
    log_event(LOG_WARNING, name_.c_str(), "No response message from UDP. empty request found.\n");
    return reply;
  }
  // A value of no wire form is still counted and recorded, as text, before it is refused; nothing
  // is sent.
  if (!wire_form(protocol)) {
    record_request(request, protocol);
    log_event(LOG_ERR, name_.c_str(), "Unknow protocol: %d\n", static_cast<int>(protocol));
    return reply;
  }
  orvek::udp::ClientImpl* exchanger = client(protocol);
  char bytes[kReplyCapacity];
  // A device that was never initialised has no client and gets no answer. The request is
  // recorded as it goes out; one that is not sent is not.
  const orvek::udp::ExchangeResult result =
      exchanger ? exchanger->exchange(
                      request.data(), request.size(), bytes, sizeof bytes, [&] { record_request(request, protocol); },
                      [&](const orvek::udp::ExchangeResult& answer) { record_reply(bytes, answer, protocol); })
                : orvek::udp::ExchangeResult{};
  // An answer of zero bytes is treated like no answer. No client at all also ends here, through
  // the default result.
  if (result.kind != orvek::udp::ExchangeResult::Kind::Answered || result.size < 1) {
    report_failure(request, protocol, result);
    return reply;
  }
  // The length is passed explicitly because a binary reply may contain zero bytes, which would
  // otherwise end the string early.
  const std::string received(bytes, static_cast<size_t>(result.size));
  // Recorded as the device sent it, but not to be published.
  if (result.doubtful) {
    report_failure(request, protocol, result);
    return reply;
  }
  // Reached only after the doubtful check, so a reply that is withheld never counts as a good one.
  health_.replied(result.sent, result.arrived);
  reply.bytes = received;
  reply.arrival_ns = result.arrival_ns;
  return reply;
}

orvek::udp::ClientImpl* UDPSendRecvDeviceInstance::client(UDPProtocol protocol) const {
  const WireForm* form = wire_form(protocol);
  return form ? clients_[wire_form_index(*form)].get() : nullptr;
}

void UDPSendRecvDeviceInstance::record_request(const std::string& request, UDPProtocol protocol) {
  // Counted before the recorder is looked at, so the health figures are the same with and without
  // a recording.
  health_.exchange_started();
  if (recorder_) recorder_->push(name_ + "@request", request, payload_form(protocol));
}

void UDPSendRecvDeviceInstance::record_reply(const char* reply, const orvek::udp::ExchangeResult& answer,
                                             UDPProtocol protocol) {
  // The size must be positive before it is cast to size_t: a negative one would turn into a huge
  // length.
  if (recorder_ && answer.size > 0) {
    recorder_->push(name_ + "@reponse", std::string(reply, static_cast<size_t>(answer.size)), payload_form(protocol));
  }
}

void UDPSendRecvDeviceInstance::report_failure(const std::string& request, UDPProtocol protocol,
                                               const orvek::udp::ExchangeResult& result) {
  using Kind = orvek::udp::ExchangeResult::Kind;
  // health_ is told of the failure at every call, while the log line is written only when
  // failures_.failed() returns true for that kind.
  switch (result.kind) {
    case Kind::NoSocket:
      health_.request_not_sent(DeviceHealth::NotSent::NoSocket);
      // Only a form's client tells of a missing socket.
      if (const WireForm* form = wire_form(protocol); form && failures_.failed(FailureKind::NoSocket)) {
        log_event(LOG_ERR, name_.c_str(), "Failed to create socket: %s:%d: %s\n",
                  printable_text(Json::get_string(config_, "ip", "")).c_str(),
                  Json::get_int(config_, form->port_member, 0),
                  std::strerror(clients_[wire_form_index(*form)]->socket_error()));
      }
      return;
    case Kind::Resting:
      health_.request_not_sent(DeviceHealth::NotSent::Resting);
      if (failures_.failed(FailureKind::Resting)) {
        log_event(LOG_WARNING, name_.c_str(),
                  "Not sent to device %s: it did not answer %d exchanges in a row, and is asked once every %d ms until "
                  "it answers. request = %s\n",
                  printable_text(name_).c_str(), orvek::udp::ClientImpl::kSilentExchangesBeforeRest,
                  static_cast<int>(orvek::udp::ClientImpl::kProbeInterval.count()), request.c_str());
      }
      return;
    case Kind::Answered:
      if (result.doubtful) {
        health_.bad_reply();
        if (failures_.failed(FailureKind::AnswersTwice)) {
          log_event(LOG_ERR, name_.c_str(),
                    "Not published from device %s: it sent %llu datagrams it was not asked for, so its reply may "
                    "answer an earlier request; published again once it has answered %d exchanges in a row without "
                    "one. request = %s\n",
                    printable_text(name_).c_str(), static_cast<unsigned long long>(health_.reading().extra_datagrams),
                    orvek::udp::ClientImpl::kAnswersToTrust, request.c_str());
        }
        return;
      }
      // From exchange(), an undoubted answer gets here only when it was empty. It counts as a
      // time-out, and the log line then shows nbytes = 0.
      [[fallthrough]];
    case Kind::TimedOut:
      health_.timed_out();
      if (failures_.failed(FailureKind::NoResponse)) {
        log_event(LOG_ERR, name_.c_str(),
                  "No response message from UDP. request = %s, name = %s, config = %s, nbytes = %d\n", request.c_str(),
                  printable_text(name_).c_str(), config_.toStyledString().c_str(), result.size);
      }
      return;
  }
}
