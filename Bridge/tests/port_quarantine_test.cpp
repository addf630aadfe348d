// The quarantine of timed-out ports: its clock, and the UDP client renewing its socket
// in a private network namespace whose ephemeral port range holds four ports.

#include "devices/device_instance.h"
#include "devices/port_quarantine.h"
#include "devices/udp.h"
#include "private_network.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orvek::udp::PortQuarantine;
using test_support::in_background;
using test_support::LoopbackPeer;

TEST(PortQuarantine, HoldsAPortForItsDurationOnly) {
  struct Case {
    PortQuarantine::Clock::time_point held_at;
    std::chrono::milliseconds asked_after;
    bool held;
  };
  const PortQuarantine::Clock::time_point start(1h);
  // The millisecond count wraps through 2^32 between holding and asking.
  const PortQuarantine::Clock::time_point before_wrap(std::chrono::milliseconds(0xFFFFFF00LL));
  const auto duration = PortQuarantine::kDuration;
  const Case cases[] = {
      {start, 0ms, true},        {start, duration - 1ms, true},         {start, duration, false},
      {start, 50 * duration, false}, {before_wrap, duration - 300ms, true}, {before_wrap, duration, false},
  };
  for (const Case& c : cases) {
    auto quarantine = std::make_unique<PortQuarantine>();
    EXPECT_FALSE(quarantine->holds(40001, c.held_at));
    quarantine->hold(40001, c.held_at);
    EXPECT_EQ(quarantine->holds(40001, c.held_at + c.asked_after), c.held) << c.asked_after.count();
    EXPECT_FALSE(quarantine->holds(40002, c.held_at + c.asked_after));
  }
}

// Runs `body` on a thread of its own in a new network namespace with loopback up and
// the given ephemeral port range; false when this process may not do that.
template <class Body>
bool in_private_network(const char* port_range, Body body) {
  bool entered = false;
  std::thread thread([&] {
    entered = test_support::enter_private_network(port_range);
    if (entered) body();
  });
  thread.join();
  return entered;
}

// Every exchange that times out leaves its port quarantined; with four ports in the
// range, one of them the client's spare socket's, the fifth socket cannot be had until
// the first port's quarantine has run out, and meanwhile nothing is sent.
TEST(PortQuarantine, TimedOutPortsAreNotTakenAgainWhileQuarantined) {
  std::ifstream host_range("/proc/sys/net/ipv4/ip_local_port_range");
  const std::string before((std::istreambuf_iterator<char>(host_range)), std::istreambuf_iterator<char>());
  const bool ran = in_private_network("1100 1103", [] {
    LoopbackPeer peer("127.0.0.1", 2333);
    ASSERT_TRUE(peer.bound());
    auto client = orvek::udp::create_client("127.0.0.1", 2333, 20000);
    ASSERT_TRUE(client);
    char buffer[64];
    using Kind = orvek::udp::ExchangeResult::Kind;
    const auto exchange = [&] { return client->exchange("x", 1, buffer, sizeof buffer).kind; };

    std::set<unsigned short> used;
    for (int i = 0; i < 3; ++i) {
      // The third leaves every port of the range quarantined or in use.
      EXPECT_EQ(exchange(), Kind::TimedOut) << i;
      const auto request = peer.receive(100ms);
      ASSERT_TRUE(request) << i;
      const unsigned short port = ntohs(request->from.sin_port);
      EXPECT_TRUE(port >= 1100 && port <= 1103) << port;
      EXPECT_TRUE(used.insert(port).second) << "port " << port << " taken again";
    }

    EXPECT_EQ(exchange(), Kind::NoSocket);
    EXPECT_FALSE(peer.receive(100ms)) << "sent without a socket";

    std::this_thread::sleep_for(PortQuarantine::kDuration + 100ms);
    auto reply = in_background([&] { return client->sendrecv("x", 1, buffer, sizeof buffer); });
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    peer.send_to(request->from, "back");
    EXPECT_EQ(reply.get(), 4);
  });
  if (!ran) GTEST_SKIP() << "no private network namespace for this process";
  std::ifstream after_range("/proc/sys/net/ipv4/ip_local_port_range");
  const std::string after((std::istreambuf_iterator<char>(after_range)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before) << "the machine's own port range was changed";
}

// A device whose client runs out of ports says so once, then counts: "Failed to create
// socket" goes through the failure summary like every repeated failure. Eight ports: the
// FastBinary client's two sockets hold two, the JSON client's spare socket one, and five
// time-outs of the JSON client use up the rest.
TEST(PortQuarantine, ADeviceWithoutPortsReportsItInItsSummary) {
  const bool ran = in_private_network("1100 1107", [] {
    LoopbackPeer silent("127.0.0.1", 2333);
    ASSERT_TRUE(silent.bound());
    Json::Value entry;
    entry["type"] = "MotorV2";
    entry["ip"] = "127.0.0.1";
    entry["protocol_json_port"] = 2333;
    entry["protocol_fastbinary_port"] = 2335;
    testing::internal::CaptureStdout();
    {
      auto device = DeviceInstance::create_by_json("Joint_1", entry);
      ASSERT_TRUE(device);
      for (int i = 0; i < 10; ++i) EXPECT_EQ(device->sendrecv("{}", UDPProtocol::Json), "");
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    size_t in_full = 0;
    const std::string no_socket = "Failed to create socket: 127.0.0.1:2333: Address already in use\n";
    for (size_t at = printed.find(no_socket); at != std::string::npos; at = printed.find(no_socket, at + 1)) {
      ++in_full;
    }
    EXPECT_EQ(in_full, 1u) << printed;
    EXPECT_NE(printed.find("Device Joint_1 failed 8 more times in "), std::string::npos) << printed;
    EXPECT_NE(printed.find(": 4 x No response message from UDP, 4 x Failed to create socket\n"), std::string::npos)
        << printed;
  });
  if (!ran) GTEST_SKIP() << "no private network namespace for this process";
}

}  // namespace
