// The UDP client against scripted peers on 127.0.3.1 to 127.0.3.31.

#include "devices/port_quarantine.h"
#include "devices/udp.h"
#include "devices/udp_pending_exchange.h"
#include "udp_peer.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::in_background;
using test_support::LoopbackPeer;
using Clock = std::chrono::steady_clock;

// Tests the UDP client's exchanges, timeouts and choice of acceptable replies, along with address
// parsing, broadcast detection and the timestamp helper. The exchange helper blocks in
// Client::sendrecv, so where a reply matters it runs in the background while the test thread
// receives the request and answers to the address it came from. Peers are bound before the client
// sends, so no request is lost. Tests about missing or late replies depend on the order of get(),
// send_to and the short sleeps, which have to stay well inside the client's timeout.
constexpr unsigned short kPort = 2333;
// In microseconds, so 300 ms: room for a scheduled reply, yet below the one second at which
// create_client refuses.
constexpr int kGenerousTimeoutUs = 300000;

// count is the client's raw result. It tells an empty reply (0) from none at all (-1), which bytes
// cannot, being empty in both cases.
struct Reply {
  std::int32_t count;
  std::string bytes;
};

Reply exchange(orvek::udp::Client& client, const std::string& request, size_t capacity = 1024) {
  std::string buffer(capacity, '\0');
  const std::int32_t count = client.sendrecv(request.data(), request.size(), buffer.data(), capacity);
  // Without the check, -1 cast to size_t would become a huge length and substr would return the
  // whole zero-filled buffer.
  return {count, count > 0 ? buffer.substr(0, static_cast<size_t>(count)) : std::string()};
}

// Each byte depends only on its index, so pattern(1024) is exactly the first 1024 bytes of
// pattern(1500) and can stand for the expected cut. The period of 251 does not line up with
// power-of-two buffer sizes, so shifted data shows.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Reads a steady clock, which wall-clock changes do not move, and drops fractions: 9.9 ms counts
// as 9.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(UdpClient, ExchangesOneDatagramEachWay) {
  LoopbackPeer peer("127.0.3.1", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.1", kPort, kGenerousTimeoutUs);
  ASSERT_TRUE(client);
  auto reply = in_background([&] { return exchange(*client, "ping"); });
  const auto request = peer.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->payload, "ping");
  peer.send_to(request->from, "pong");
  const Reply got = reply.get();
  EXPECT_EQ(got.count, 4);
  EXPECT_EQ(got.bytes, "pong");
}

TEST(UdpClient, ReplyIsCutToTheBufferAndMayBeEmpty) {
  struct Case {
    size_t reply_size;
    size_t capacity;
    std::int32_t expected;
  };
  // Covers an empty datagram, one smaller than the buffer, an exact fit, and 1500 bytes into 1024,
  // where the count is the number of bytes stored and not the datagram's size.
  const Case cases[] = {{0, 64, 0}, {10, 64, 10}, {64, 64, 64}, {1500, 1024, 1024}};
  LoopbackPeer peer("127.0.3.2", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.2", kPort, kGenerousTimeoutUs);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    auto reply = in_background([&] { return exchange(*client, "size?", c.capacity); });
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    peer.send_to(request->from, pattern(c.reply_size));
    const Reply got = reply.get();
    EXPECT_EQ(got.count, c.expected) << c.reply_size << " bytes into " << c.capacity;
    EXPECT_EQ(got.bytes, pattern(static_cast<size_t>(c.expected)));
  }
}

TEST(UdpClient, NoReplyEndsAfterTheTimeout) {
  LoopbackPeer peer("127.0.3.3", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.3", kPort, 10000);
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  // Runs on the test thread, since nobody has to answer.
  EXPECT_EQ(exchange(*client, "anyone?").count, -1);
  const long long took = elapsed_ms(start);
  // The timeout is 10 ms; the lower bound leaves slack for timer precision and rounding, the upper
  // one for a busy machine.
  EXPECT_GE(took, 5);
  EXPECT_LT(took, 500);
  EXPECT_TRUE(peer.receive(100ms));  // the request did go out
}

TEST(UdpClient, LateReplyIsNotTakenAsTheNextAnswer) {
  LoopbackPeer peer("127.0.3.4", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.4", kPort, 100000);
  ASSERT_TRUE(client);

  auto first = in_background([&] { return exchange(*client, "one"); });
  const auto one = peer.receive();
  ASSERT_TRUE(one);
  // Waiting for the result first guarantees that the exchange has timed out, so the reply sent
  // next really is late.
  EXPECT_EQ(first.get().count, -1);
  peer.send_to(one->from, "late");
  std::this_thread::sleep_for(20ms);  // the late reply is now queued at the client

  auto second = in_background([&] { return exchange(*client, "two"); });
  const auto two = peer.receive();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->payload, "two");
  peer.send_to(two->from, "fresh");
  EXPECT_EQ(second.get().bytes, "fresh");
}

// The late reply lands while the next exchange waits: it went to the port of the
// exchange that timed out, which the client has left.
TEST(UdpClient, LateReplyDuringTheNextExchangeIsNotTaken) {
  struct Case {
    bool real_reply_follows;
    std::int32_t expected_count;
    const char* expected;
  };
  // Both cases use the same client. In the second, nothing but the late reply is sent, so the
  // exchange must still end in -1 and not return "late".
  const Case cases[] = {{true, 5, "fresh"}, {false, -1, ""}};
  LoopbackPeer peer("127.0.3.11", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.11", kPort, 100000);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    auto first = in_background([&] { return exchange(*client, "one"); });
    const auto one = peer.receive();
    ASSERT_TRUE(one);
    EXPECT_EQ(first.get().count, -1);

    auto second = in_background([&] { return exchange(*client, "two"); });
    const auto two = peer.receive();
    ASSERT_TRUE(two);
    // Both ports are in network byte order, so they can be compared without conversion.
    EXPECT_NE(two->from.sin_port, one->from.sin_port);
    peer.send_to(one->from, "late");
    if (c.real_reply_follows) {
      // Puts the late datagram clearly ahead of the real one; sent together, a client that wrongly
      // took the first arrival might still pass.
      std::this_thread::sleep_for(20ms);
      peer.send_to(two->from, "fresh");
    }
    const Reply got = second.get();
    EXPECT_EQ(got.count, c.expected_count) << c.real_reply_follows;
    EXPECT_EQ(got.bytes, c.expected) << c.real_reply_follows;
  }
}

// Rest is for a peer that sends nothing: one whose replies all come too late is still
// heard from, and asked at every exchange, while none of its late replies answers. The
// late reply is sent before the next exchange starts, on the port the client left.
TEST(UdpClient, APeerThatAnswersLateNeverRestsOneThatIsSilentDoes) {
  using Kind = orvek::udp::ExchangeResult::Kind;
  constexpr int kRounds = 2 * orvek::udp::ClientImpl::kSilentExchangesBeforeRest;
  for (const bool answers_late : {true, false}) {
    SCOPED_TRACE(answers_late ? "late peer" : "silent peer");
    const std::string ip = answers_late ? "127.0.3.30" : "127.0.3.31";
    LoopbackPeer peer(ip, kPort);
    ASSERT_TRUE(peer.bound());
    auto client = orvek::udp::create_client(ip, kPort, 20000);
    ASSERT_TRUE(client);
    std::vector<Kind> kinds;
    std::vector<unsigned short> ports;
    for (int round = 0; round < kRounds; ++round) {
      char buffer[64];
      kinds.push_back(client->exchange("pvc?", 4, buffer, sizeof buffer).kind);
      if (kinds.back() == Kind::Resting) continue;
      const auto request = peer.receive();
      ASSERT_TRUE(request) << round;
      ports.push_back(ntohs(request->from.sin_port));
      if (answers_late) peer.send_to(request->from, "late");
    }
    const auto first_rest = std::find(kinds.begin(), kinds.end(), Kind::Resting);
    if (answers_late) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::TimedOut), kRounds);
      // A port whose late reply came is free again; the last two still await theirs.
      for (size_t i = 0; i + 2 < ports.size(); ++i) {
        EXPECT_FALSE(orvek::udp::PortQuarantine::process().holds(ports[i])) << ports[i];
      }
    } else {
      EXPECT_EQ(first_rest - kinds.begin(), orvek::udp::ClientImpl::kSilentExchangesBeforeRest);
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::TimedOut),
                orvek::udp::ClientImpl::kSilentExchangesBeforeRest);
    }
  }
}

// Exchanges answered in time take turns on the client's two sockets: each goes out on
// the port that the exchange before the last one used, never on the last one's.
TEST(UdpClient, AnsweredExchangesTakeTurnsOnTwoPorts) {
  LoopbackPeer peer("127.0.3.12", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.12", kPort, kGenerousTimeoutUs);
  ASSERT_TRUE(client);
  std::vector<unsigned short> ports;
  for (int i = 0; i < 4; ++i) {
    auto reply = in_background([&] { return exchange(*client, "ping"); });
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    ports.push_back(request->from.sin_port);
    peer.send_to(request->from, "pong");
    EXPECT_EQ(reply.get().bytes, "pong");
  }
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_EQ(ports[0], ports[2]);
  EXPECT_EQ(ports[1], ports[3]);
}

// Only the address and port the request went to can answer: another host, and another
// port of the device (its other protocol's, say), cannot.
TEST(UdpClient, OnlyThePeerAddressAndPortCanAnswer) {
  struct Case {
    const char* sender_ip;  // the sender's port is never the peer's
    bool real_reply_follows;
    const char* expected;    // nullptr: no reply
  };
  const Case cases[] = {
      {"127.0.3.6", true, "real"},
      {"127.0.3.6", false, nullptr},
      {"127.0.3.5", true, "real"},
      {"127.0.3.5", false, nullptr},
  };
  LoopbackPeer peer("127.0.3.5", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.5", kPort, kGenerousTimeoutUs);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    LoopbackPeer sender(c.sender_ip, 0);
    ASSERT_TRUE(sender.bound());
    const auto start = Clock::now();
    auto reply = in_background([&] { return exchange(*client, "who?"); });
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    sender.send_to(request->from, "forged");
    if (c.real_reply_follows) {
      std::this_thread::sleep_for(20ms);
      peer.send_to(request->from, "real");
    }
    const Reply got = reply.get();
    if (c.expected != nullptr) {
      EXPECT_EQ(got.bytes, c.expected) << c.sender_ip;
    } else {
      EXPECT_EQ(got.count, -1) << c.sender_ip;
      // The stranger's datagram did not end the wait early.
      EXPECT_GE(elapsed_ms(start), 150);
      EXPECT_LT(elapsed_ms(start), 2000);
    }
  }
}

// An event loop may read a reply long after it came: the reply is judged by when it
// arrived, and carries that time. The exchange's time-out is 50 ms; the test reads
// at 150 ms, long after the deadline.
TEST(UdpClient, AReplyIsJudgedByItsArrivalNotByWhenItIsRead) {
  using Kind = orvek::udp::ExchangeResult::Kind;
  struct Case {
    std::chrono::milliseconds reply_after;
    Kind expected;
  };
  const Case cases[] = {{10ms, Kind::Answered}, {90ms, Kind::TimedOut}};
  LoopbackPeer peer("127.0.3.14", kPort);
  ASSERT_TRUE(peer.bound());
  auto client = orvek::udp::create_client("127.0.3.14", kPort, 50000);
  ASSERT_TRUE(client);
  struct NeverWaits : orvek::udp::ClientWaiter {
    void client_granted() override { ADD_FAILURE() << "the client was free"; }
  } waiter;
  for (const Case& c : cases) {
    orvek::udp::PendingExchange pending(*client, waiter);
    ASSERT_TRUE(pending.claim(false));
    const auto sent = Clock::now();
    ASSERT_FALSE(pending.send("x", 1));
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    std::this_thread::sleep_until(sent + c.reply_after);
    ASSERT_TRUE(peer.send_to(request->from, "reply"));
    const std::int64_t replied_ns = orvek::udp::get_current_timestamp_ns();
    std::this_thread::sleep_until(sent + 150ms);
    char buffer[64];
    const auto result = pending.take_reply(buffer, sizeof buffer);
    ASSERT_TRUE(result) << c.reply_after.count();
    EXPECT_EQ(result->kind, c.expected) << c.reply_after.count();
    EXPECT_FALSE(pending.waiting());
    if (c.expected == Kind::Answered) {
      EXPECT_EQ(result->size, 5);
      EXPECT_LE(result->arrival_ns, replied_ns);
      EXPECT_GT(result->arrival_ns, replied_ns - 100000000LL);
    } else {
      // Late: the client has left the port the late reply came to.
      auto next = in_background([&] { return exchange(*client, "again"); });
      const auto again = peer.receive();
      ASSERT_TRUE(again);
      EXPECT_NE(again->from.sin_port, request->from.sin_port);
      peer.send_to(again->from, "fresh");
      EXPECT_EQ(next.get().bytes, "fresh");
    }
  }
}

TEST(UdpClient, ConcurrentExchangesRunOneAfterTheOther) {
  LoopbackPeer peer("127.0.3.7", kPort);
  ASSERT_TRUE(peer.bound());
  // 900 ms keeps "a" waiting through the 100 ms in which "b" must stay unsent, with time left to
  // answer it.
  auto client = orvek::udp::create_client("127.0.3.7", kPort, 900000);
  ASSERT_TRUE(client);
  auto a = in_background([&] { return exchange(*client, "a"); });
  // Receiving "a" before "b" is started fixes which of the two holds the client.
  const auto request_a = peer.receive();
  ASSERT_TRUE(request_a);
  auto b = in_background([&] { return exchange(*client, "b"); });
  EXPECT_FALSE(peer.receive(100ms)) << "b was sent while a was still waiting";
  peer.send_to(request_a->from, "A");
  EXPECT_EQ(a.get().bytes, "A");
  const auto request_b = peer.receive();
  ASSERT_TRUE(request_b);
  EXPECT_EQ(request_b->payload, "b");
  peer.send_to(request_b->from, "B");
  EXPECT_EQ(b.get().bytes, "B");
}

TEST(UdpClient, CreationRefusesTimeoutsOfASecondOrMore) {
  struct Case {
    const char* ip;
    int timeout_us;
    bool created;
  };
  const Case cases[] = {
      {"127.0.3.8", 10000, true}, {"127.0.3.8", 999999, true}, {"127.0.3.8", 1000000, false},
      {"127.0.3.8", -1, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const bool created = orvek::udp::create_client(c.ip, kPort, c.timeout_us) != nullptr;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(created, c.created) << c.ip << " " << c.timeout_us;
    EXPECT_EQ(printed, c.created ? "" : "Failed to config socket: Numerical argument out of domain\n");
  }
}

TEST(UdpClient, OnlyDottedDecimalIPv4AddressesAreAccepted) {
  struct Case {
    const char* text;
    const char* address;  // what it reads as, or nullptr when refused
  };
  const Case cases[] = {
      {"127.0.3.13", "127.0.3.13"}, {"192.168.1.11", "192.168.1.11"}, {"255.255.255.255", "255.255.255.255"},
      {"", nullptr},  {"motor-one", nullptr},    {"7", nullptr},          {"127.1", nullptr},
      {"127.0.0.256", nullptr},    {" 127.0.0.1", nullptr}, {"127.0.0.1 ", nullptr},  {"::1", nullptr},
      {"0x7f.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    const auto address = orvek::udp::parse_ipv4_address(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(address) << c.text;
    } else {
      ASSERT_TRUE(address) << c.text;
      // inet_addr returns network byte order, so the parser has to as well.
      EXPECT_EQ(*address, inet_addr(c.address)) << c.text;
    }

    testing::internal::CaptureStdout();
    const bool created = orvek::udp::create_client(c.text, kPort, 10000) != nullptr;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(created, c.address != nullptr) << c.text;
    EXPECT_EQ(printed, c.address ? "" : "Failed to parse IPv4 address: [" + std::string(c.text) + "]\n");
  }
}

TEST(UdpClient, RecognisesBroadcastAddresses) {
  EXPECT_TRUE(orvek::udp::is_broadcast_address(inet_addr("255.255.255.255")));
  EXPECT_TRUE(orvek::udp::is_broadcast_address(inet_addr("")));  // what an unreadable address becomes
  EXPECT_FALSE(orvek::udp::is_broadcast_address(inet_addr("127.0.3.9")));
  // One below the top address of the 127 network, so a high last byte alone does not make a
  // broadcast address.
  EXPECT_FALSE(orvek::udp::is_broadcast_address(inet_addr("127.255.255.254")));
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    // The flag is tested first because on Linux the same field holds the peer address of a
    // point-to-point interface. A machine without a broadcast interface simply checks nothing
    // here.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
      EXPECT_TRUE(orvek::udp::is_broadcast_address(
          reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr))
          << i->ifa_name;
    }
  }
  // The loop uses EXPECT and not ASSERT, so a failure still reaches this call and the list is
  // released.
  freeifaddrs(interfaces);
}

// A device's address reaches one host: never 0.0.0.0, a multicast group or a broadcast.
TEST(UdpClient, AddressesOfNoSingleHostAreNamed) {
  const std::string none = "is the address of no host (datagrams to it stay on this computer)";
  const std::string group = "is a multicast address (224.0.0.0/4), which reaches every host of a group";
  const std::string broadcast = "is a broadcast address, which reaches every host of its network";
  const std::pair<const char*, std::string> cases[] = {
      {"0.0.0.0", none},          {"224.0.0.1", group},       {"239.255.255.255", group},
      {"255.255.255.255", broadcast}, {"127.0.0.1", ""},      {"223.255.255.255", ""},
      {"192.168.1.11", ""},
  };
  for (const auto& [text, why] : cases) EXPECT_EQ(orvek::udp::not_one_host(inet_addr(text)), why) << text;
}

// Addresses added to the test's own loopback, in its private network namespace, and
// removed at the end.
class LocalSubnets {
 public:
  bool add(const std::string& cidr) {
    const bool added = std::system(("ip addr add " + cidr + " dev lo 2>/dev/null").c_str()) == 0;
    if (added) added_.push_back(cidr);
    return added;
  }
  ~LocalSubnets() {
    for (const std::string& cidr : added_) EXPECT_EQ(std::system(("ip addr del " + cidr + " dev lo").c_str()), 0) << cidr;
  }

 private:
  std::vector<std::string> added_;
};

// The network address of a local subnet is the old form of its broadcast address and no
// host's: a device given it would be sent to as nobody, or as everybody.
TEST(UdpClient, TheNetworkAddressOfALocalSubnetNamesNoHost) {
  LocalSubnets subnets;
  if (!subnets.add("10.77.1.5/24")) GTEST_SKIP() << "no private network namespace to add addresses in";
  ASSERT_TRUE(subnets.add("10.77.2.6/31"));
  ASSERT_TRUE(subnets.add("10.77.3.7/32"));
  const std::string lo = "is the network address of the subnet 127.0.0.0/8 (lo), which names no host";
  const std::pair<const char*, std::string> cases[] = {
      {"10.77.1.0", "is the network address of the subnet 10.77.1.0/24 (lo), which names no host"},
      {"127.0.0.0", lo},
      {"10.77.1.5", ""},  {"10.77.1.1", ""},  {"10.77.0.0", ""},
      // Every address of a /31 or a /32 is a host's.
      {"10.77.2.6", ""},  {"10.77.3.7", ""},  {"127.0.0.1", ""},
  };
  for (const auto& [text, why] : cases) EXPECT_EQ(orvek::udp::not_one_host(inet_addr(text)), why) << text;
}

TEST(UdpClient, PlainReceiveNamesTheSender) {
  LoopbackPeer peer("127.0.3.9", kPort);
  LoopbackPeer stranger("127.0.3.10", 0);
  ASSERT_TRUE(peer.bound() && stranger.bound());
  auto client = orvek::udp::create_client("127.0.3.9", kPort, kGenerousTimeoutUs);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->send("x", 1), 1);
  const auto request = peer.receive();
  ASSERT_TRUE(request);
  // Unlike sendrecv, plain recv does not filter by address: it returns this datagram and leaves
  // judging the sender to the caller.
  stranger.send_to(request->from, "from a stranger");
  char buffer[64];
  // Holds the longest dotted address, 15 characters, and its terminating zero.
  char source[16] = {};
  EXPECT_EQ(client->recv(buffer, sizeof buffer, source), 15);
  EXPECT_STREQ(source, "127.0.3.10");
  // The source may be null when the caller does not need it. Nothing is queued any more, so this
  // call ends with the timeout.
  EXPECT_EQ(client->recv(buffer, sizeof buffer, nullptr), -1);
}

TEST(UdpClient, TimestampIsTheWallClock) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The two clocks are read one after the other, so they may differ, but by less than a second; a
  // clock that counted from boot would be far off.
  EXPECT_LT(std::llabs(orvek::udp::get_current_timestamp_ns() - now), 1000000000LL);
}

}  // namespace
