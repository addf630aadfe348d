#pragma once
// Devices reached over UDP: one address, and a port and its client for each wire form
// (devices/wire_form.h).

#include "devices/device_instance.h"
#include "devices/udp.h"

#include <chrono>
#include <memory>
#include <string>

class UDPSendRecvDeviceInstance : public DeviceInstance {
 public:
  // How long an exchange waits for its reply, from the sending of the request.
  static constexpr std::chrono::microseconds kExchangeTimeout{10000};

  // A time-out other than kExchangeTimeout (below one second) is for tests whose peer
  // runs on a thread that a loaded machine may hold up.
  explicit UDPSendRecvDeviceInstance(std::chrono::microseconds exchange_timeout = kExchangeTimeout)
      : exchange_timeout_(exchange_timeout) {}

  const char* type() const override { return "UDPSendRecvDevice"; }
  // Empty on failure, after printing why; the reply is returned byte for byte.
  std::string sendrecv(const std::string& request, UDPProtocol protocol) override;
  // With the reply's arrival time stamp from the kernel.
  DeviceReply exchange(const std::string& request, UDPProtocol protocol) override;
  bool init(const Json::Value& entry) override;
  // Reports an "ip" that init would not accept as a device address.
  static void check_entry(const Json::Value& entry, const std::string& member, ConfigProblems& problems);

  // The client of the protocol's port; nullptr for a value of no wire form, and
  // before init. For a caller that drives the device's exchanges itself.
  orvek::udp::ClientImpl* client(UDPProtocol protocol) const;
  // What every exchange with the device records and reports, whoever drives it: the
  // request before it is sent, the reply of at least one byte that answered it (in
  // `reply`; recorded before the client is free for the next exchange, and in the payload
  // form of its wire form: FastBinary ones as binary, whatever their bytes), and an
  // exchange that ended without such a reply.
  void record_request(const std::string& request, UDPProtocol protocol);
  void record_reply(const char* reply, const orvek::udp::ExchangeResult& answer, UDPProtocol protocol);
  void report_failure(const std::string& request, UDPProtocol protocol, const orvek::udp::ExchangeResult& result);

 private:
  std::chrono::microseconds exchange_timeout_;
  // In the order of kWireForms, released from the last: the FastBinary client first.
  std::shared_ptr<orvek::udp::ClientImpl> clients_[kWireFormCount];
};

// A motor driver.
class MotorV2Instance : public UDPSendRecvDeviceInstance {
 public:
  using UDPSendRecvDeviceInstance::UDPSendRecvDeviceInstance;
  const char* type() const override { return "MotorV2"; }
};

// An absolute encoder.
class EncoderInstance : public UDPSendRecvDeviceInstance {
 public:
  using UDPSendRecvDeviceInstance::UDPSendRecvDeviceInstance;
  const char* type() const override { return "Encoder"; }
};
