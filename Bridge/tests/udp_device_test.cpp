// UDP devices and their factory rows against scripted peers on 127.0.3.30 to 127.0.3.59.
// Where this thread plays the peer, the device waits longer than a real one.

#include "base/json.h"
#include "devices/device_instance.h"
#include "devices/udp_device.h"
#include "devices/wire_form.h"
#include "list_recorder.h"
#include "patient_device.h"
#include "recording/recorder.h"
#include "udp_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::create_udp_device;
using test_support::in_background;
using test_support::ListRecorder;
using test_support::LoopbackPeer;

// Creates devices through DeviceInstance::create_by_json and checks what they return, print and
// record. A device's sendrecv blocks until a reply or a timeout, so tests that answer it run it
// through in_background while the test thread plays a LoopbackPeer bound to the device's address
// and one of these two ports. Much of the printed text is matched exactly, which makes the wording
// of messages part of what is tested. gtest allows one stdout capture at a time, so a capture has
// to be closed before the next one, or quietly_create, begins.
constexpr unsigned short kJsonPort = 2333;
constexpr unsigned short kFastBinaryPort = 2335;

// A null type leaves the key out altogether, which is a different case from an empty type string.
Json::Value device_entry(const char* type, const std::string& ip) {
  Json::Value entry(Json::objectValue);
  if (type != nullptr) entry["type"] = type;
  entry["ip"] = ip;
  entry["protocol_json_port"] = kJsonPort;
  entry["protocol_fastbinary_port"] = kFastBinaryPort;
  return entry;
}

// The factory prints the entry through toStyledString, so pass the very entry it was given; one
// differing member changes the expected text.
std::string creation_line(const std::string& name, const Json::Value& entry) {
  return "Create device instance by json: [" + name + "] [" + entry.toStyledString() + "]\n";
}

TEST(UdpDeviceFactory, CreatesMotorsAndEncodersOnly) {
  struct Case {
    const char* type;  // nullptr: no "type" key
    const char* created_type;
  };
  // The type must match in full and in case: "motorv2" is refused, and so is "UDPSendRecvDevice",
  // although an instance can report that very type.
  const Case cases[] = {
      {"MotorV2", "MotorV2"}, {"Encoder", "Encoder"}, {"motorv2", nullptr},
      {"UDPSendRecvDevice", nullptr}, {"", nullptr}, {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const Json::Value entry = device_entry(c.type, "127.0.3.30");
    testing::internal::CaptureStdout();
    const auto device = DeviceInstance::create_by_json("joint", entry);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Building a std::string from a null pointer is undefined, so the case without a type gets a
    // label of its own.
    const std::string label = c.type ? c.type : "(no type)";
    // A refused type is silent: not even the creation line appears, unlike a known type whose
    // setup fails, which prints it and still yields null.
    if (c.created_type == nullptr) {
      EXPECT_EQ(device, nullptr) << label;
      EXPECT_EQ(printed, "") << label;
      continue;
    }
    ASSERT_NE(device, nullptr) << label;
    EXPECT_STREQ(device->type(), c.created_type);
    EXPECT_EQ(device->name(), "joint");
    EXPECT_EQ(printed, creation_line("joint", entry));
  }
  EXPECT_STREQ(UDPSendRecvDeviceInstance().type(), "UDPSendRecvDevice");
}

TEST(UdpDeviceFactory, AnAddressThatIsNotAnAddressFailsCreation) {
  struct Case {
    const char* ip_json;  // the member "ip" as JSON text; nullptr: absent
    const char* ip_text;  // what it reads as
  };
  // ip_json is parsed as JSON, so "7" becomes a number and the quoted texts become strings. A
  // missing member and a JSON null both read as empty text, and the number reads as its digits.
  const Case cases[] = {{nullptr, ""}, {"\"motor-one\"", "motor-one"}, {"7", "7"}, {"\"127.1\"", "127.1"}, {"null", ""}};
  for (const char* type : {"MotorV2", "Encoder"}) {
    for (const Case& c : cases) {
      Json::Value entry = device_entry(type, "");
      // device_entry has already set "ip"; removing it makes the absent case lack the key instead
      // of holding an empty string.
      entry.removeMember("ip");
      if (c.ip_json) entry["ip"] = Json::parse_string(c.ip_json);
      testing::internal::CaptureStdout();
      const auto device = DeviceInstance::create_by_json("joint", entry);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(device, nullptr) << type << " " << c.ip_text;
      const std::string refusal = "Failed to parse IPv4 address: [" + std::string(c.ip_text) + "]\n";
      // The refusal appears twice because the device has two clients, JSON and FastBinary, and a
      // failure of the first does not keep the second from being tried. The creation line still
      // follows.
      EXPECT_EQ(printed, refusal + refusal + creation_line("joint", entry)) << type << " " << c.ip_text;
    }
  }
}

TEST(UdpDeviceFactory, DeviceWhoseInitFailsIsDestroyedWithItsSockets) {
  const Json::Value entry = device_entry("MotorV2", "127.0.3.31");
  testing::internal::CaptureStdout();
  // Leave exactly two descriptors free: the JSON client gets them for its two sockets,
  // the FastBinary client cannot be created.
  const int free_descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(free_descriptor, 0);
  const int second_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(second_free, free_descriptor + 1);
  close(second_free);
  close(free_descriptor);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(second_free) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto device = DeviceInstance::create_by_json("broken", entry);
  const bool descriptor_closed = fcntl(free_descriptor, F_GETFD) == -1 && fcntl(second_free, F_GETFD) == -1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(device, nullptr);
  EXPECT_TRUE(descriptor_closed) << "the JSON client's socket outlived its device";
  EXPECT_EQ(printed,
            "Failed to create socket: 127.0.3.31:2335: Too many open files\n" + creation_line("broken", entry));
}

TEST(UdpDevice, EachProtocolGoesToItsPortAndIsRecorded) {
  LoopbackPeer json_peer("127.0.3.32", kJsonPort);
  LoopbackPeer binary_peer("127.0.3.32", kFastBinaryPort);
  ASSERT_TRUE(json_peer.bound() && binary_peer.bound());
  const std::string read_out("\x1a", 1);
  const std::string binary_reply("\x1a\x3f\xc0\x00\x00\x40\x00\x00\x00\xbf\x80\x00\x00", 13);
  struct Case {
    UDPProtocol protocol;
    LoopbackPeer* peer;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {UDPProtocol::Json, &json_peer, R"({"method":"GET","reqTarget":"/state"})", R"({"state":3,"status":"OK"})"},
      {UDPProtocol::FastBinary, &binary_peer, read_out, binary_reply},
  };
  // Motors and encoders behave alike on the wire.
  for (const char* type : {"MotorV2", "Encoder"}) {
    auto device = create_udp_device("joint", device_entry(type, "127.0.3.32"));
    ASSERT_NE(device, nullptr);
    auto recorder = std::make_shared<ListRecorder>();
    device->set_recorder(recorder);
    std::vector<std::pair<std::string, std::string>> expected_items;
    for (const Case& c : cases) {
      auto reply = in_background([&] { return device->sendrecv(c.request, c.protocol); });
      const auto request = c.peer->receive();
      ASSERT_TRUE(request);
      EXPECT_EQ(request->payload, c.request);
      c.peer->send_to(request->from, c.reply);
      EXPECT_EQ(reply.get(), c.reply) << type;
      expected_items.emplace_back("joint@request", c.request);
      expected_items.emplace_back("joint@reponse", c.reply);
    }
    EXPECT_EQ(recorder->items(), expected_items) << type;
  }
}

// Each row of the wire forms' table: its exchanges go to the port that its port member
// names, through the client a loop would drive, and are recorded in its payload form.
TEST(UdpDevice, EveryWireFormGoesToThePortOfItsMember) {
  const std::string ip = "127.0.3.37";
  Json::Value entry = device_entry("MotorV2", ip);
  std::vector<std::unique_ptr<LoopbackPeer>> peers;
  for (const WireForm& form : kWireForms) {
    // Away from the default ports, so that only the member leads there.
    const auto port = static_cast<unsigned short>(4400 + wire_form_index(form));
    entry[form.port_member] = port;
    peers.push_back(std::make_unique<LoopbackPeer>(ip, port));
    ASSERT_TRUE(peers.back()->bound()) << form.name;
  }
  auto device = create_udp_device("joint", entry);
  ASSERT_NE(device, nullptr);
  auto recorder = std::make_shared<ListRecorder>();
  device->set_recorder(recorder);
  std::vector<PayloadForm> expected_forms;
  for (const WireForm& form : kWireForms) {
    EXPECT_NE(device->client(form.protocol), nullptr) << form.name;
    const std::string request = std::string("to ") + form.name;
    auto reply = in_background([&] { return device->sendrecv(request, form.protocol); });
    LoopbackPeer& peer = *peers[wire_form_index(form)];
    const auto received = peer.receive();
    ASSERT_TRUE(received) << form.name;
    EXPECT_EQ(received->payload, request);
    peer.send_to(received->from, "reply");
    EXPECT_EQ(reply.get(), "reply") << form.name;
    for (const auto& other : peers) {
      if (other.get() != &peer) {
        EXPECT_FALSE(other->receive(0ms)) << form.name;
      }
    }
    expected_forms.insert(expected_forms.end(), 2, form.payload);
  }
  EXPECT_EQ(recorder->forms(), expected_forms);
}

TEST(UdpDevice, FailuresPrintWhyAndReturnNothing) {
  enum class Peer { MustNotSeeIt, Silent, AnswersEmpty };
  struct Case {
    const char* what;
    std::string request;
    int protocol;
    Peer peer;
    std::string message_tail;  // after the request's text, or the whole message
    bool request_recorded;
  };
  const Case cases[] = {
      {"empty request", "", 1, Peer::MustNotSeeIt, "No response message from UDP. empty request found.\n", false},
      {"protocol 3", "{}", 3, Peer::MustNotSeeIt, "Unknow protocol: 3\n", true},
      {"protocol 0", "{}", 0, Peer::MustNotSeeIt, "Unknow protocol: 0\n", true},
      {"no reply", "{\"a\":1}", 1, Peer::Silent, "nbytes = -1\n", true},
      {"empty reply", "{\"a\":1}", 1, Peer::AnswersEmpty, "nbytes = 0\n", true},
      {"binary, no reply", std::string("\x1a\x00\x07", 3), 2, Peer::Silent, "nbytes = -1\n", true},
  };
  LoopbackPeer json_peer("127.0.3.33", kJsonPort);
  LoopbackPeer binary_peer("127.0.3.33", kFastBinaryPort);
  ASSERT_TRUE(json_peer.bound() && binary_peer.bound());
  const Json::Value entry = device_entry("MotorV2", "127.0.3.33");
  for (const Case& c : cases) {
    // A device of its own, for which this failure is the first of its kind.
    auto device = create_udp_device("m1", entry);
    ASSERT_NE(device, nullptr);
    auto recorder = std::make_shared<ListRecorder>();
    device->set_recorder(recorder);
    LoopbackPeer& peer = c.protocol == 2 ? binary_peer : json_peer;
    testing::internal::CaptureStdout();
    auto reply = in_background([&] { return device->sendrecv(c.request, static_cast<UDPProtocol>(c.protocol)); });
    if (c.peer == Peer::MustNotSeeIt) {
      EXPECT_FALSE(json_peer.receive(50ms) || binary_peer.receive(0ms)) << c.what;
    } else {
      const auto request = peer.receive();
      ASSERT_TRUE(request) << c.what;
      if (c.peer == Peer::AnswersEmpty) peer.send_to(request->from, "");
    }
    EXPECT_EQ(reply.get(), "") << c.what;
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.peer == Peer::MustNotSeeIt) {
      EXPECT_EQ(printed, c.message_tail) << c.what;
    } else {
      // A binary request prints up to its first zero byte.
      EXPECT_EQ(printed, "No response message from UDP. request = " + std::string(c.request.c_str()) +
                             ", name = m1, config = " + entry.toStyledString() + ", " + c.message_tail)
          << c.what;
    }
    const auto items = recorder->items();
    ASSERT_EQ(items.size(), c.request_recorded ? 1u : 0u) << c.what;
    if (c.request_recorded) {
      EXPECT_EQ(items[0], std::make_pair(std::string("m1@request"), c.request));
    }
  }
}

TEST(UdpDevice, RepeatedFailuresAreCountedNotPrinted) {
  LoopbackPeer peer("127.0.3.35", kJsonPort);
  ASSERT_TRUE(peer.bound());
  // The real time-out: the failures are what is under test.
  auto device =
      create_udp_device("m1", device_entry("MotorV2", "127.0.3.35"), UDPSendRecvDeviceInstance::kExchangeTimeout);
  ASSERT_NE(device, nullptr);
  std::vector<std::string> printed;
  for (int i = 0; i < 3; ++i) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->sendrecv("{}", UDPProtocol::Json), "");
    printed.push_back(testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ(printed[0].rfind("No response message from UDP. request = {}, name = m1, config = ", 0), 0u);
  EXPECT_EQ(printed[1], "");
  EXPECT_EQ(printed[2], "");
  // What is held back is printed when the device goes.
  testing::internal::CaptureStdout();
  device.reset();
  const std::string summary = testing::internal::GetCapturedStdout();
  EXPECT_EQ(summary.rfind("Device m1 failed 2 more times in ", 0), 0u) << summary;
  EXPECT_NE(summary.find(" s: 2 x No response message from UDP\n"), std::string::npos) << summary;
}

TEST(UdpDevice, ReplyIsCutTo1024Bytes) {
  LoopbackPeer peer("127.0.3.34", kJsonPort);
  ASSERT_TRUE(peer.bound());
  auto device = create_udp_device("m1", device_entry("MotorV2", "127.0.3.34"));
  ASSERT_NE(device, nullptr);
  std::string long_reply(1500, 'x');
  long_reply.replace(1020, 8, "boundary");
  auto reply = in_background([&] { return device->sendrecv("{}", UDPProtocol::Json); });
  const auto request = peer.receive();
  ASSERT_TRUE(request);
  peer.send_to(request->from, long_reply);
  EXPECT_EQ(reply.get(), long_reply.substr(0, 1024));
}

// The same bytes are kept as they were exchanged: a FastBinary payload is binary, even
// when its bytes happen to be valid UTF-8 (the read-out request 0x1A, a reply of letters).
TEST(UdpDevice, FastBinaryPayloadsAreAlwaysHexInTheDump) {
  LoopbackPeer json_peer("127.0.3.36", kJsonPort);
  LoopbackPeer binary_peer("127.0.3.36", kFastBinaryPort);
  ASSERT_TRUE(json_peer.bound() && binary_peer.bound());
  const std::string path = testing::TempDir() + "udp_device_forms_" + std::to_string(getpid()) + ".json";
  auto device = create_udp_device("hip", device_entry("MotorV2", "127.0.3.36"));
  ASSERT_NE(device, nullptr);
  auto recorder = std::make_shared<JsonRecorder>(path);
  device->set_recorder(recorder);
  struct Exchange {
    UDPProtocol protocol;
    LoopbackPeer* peer;
    std::string request;
    std::string reply;
  };
  const Exchange exchanges[] = {
      {UDPProtocol::FastBinary, &binary_peer, std::string("\x1a", 1), "ABCDEFGHIJKLM"},
      {UDPProtocol::FastBinary, &binary_peer, std::string("\x1a", 1), std::string("\x1a\x3f\xc0\x00\x00\x40\x00\x00\x00\xbf\x80\x00\x00", 13)},
      {UDPProtocol::Json, &json_peer, R"({"method":"GET","reqTarget":"/state"})", R"({"state":3})"},
  };
  for (const Exchange& e : exchanges) {
    auto reply = in_background([&] { return device->sendrecv(e.request, e.protocol); });
    const auto request = e.peer->receive();
    ASSERT_TRUE(request);
    e.peer->send_to(request->from, e.reply);
    EXPECT_EQ(reply.get(), e.reply);
  }
  testing::internal::CaptureStdout();
  device.reset();
  recorder.reset();
  testing::internal::GetCapturedStdout();
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  const Json::Value dump = Json::parse_string(text);
  ASSERT_TRUE(dump.isArray()) << text;
  ASSERT_EQ(dump.size(), 6u);
  const char* payloads[] = {R"({"hex":"1a"})", R"({"hex":"4142434445464748494a4b4c4d"})",
                            R"({"hex":"1a"})", R"({"hex":"1a3fc0000040000000bf800000"})",
                            R"("{\"method\":\"GET\",\"reqTarget\":\"/state\"}")", R"("{\"state\":3}")"};
  for (Json::ArrayIndex i = 0; i < dump.size(); ++i) EXPECT_EQ(Json::write_compact(dump[i][1]), payloads[i]) << i;
}

TEST(UdpDevice, DumpHoldsBothExchangesInOrder) {
  LoopbackPeer peer("127.0.3.35", kJsonPort);
  ASSERT_TRUE(peer.bound());
  const std::string path = testing::TempDir() + "udp_device_dump_" + std::to_string(getpid()) + ".json";
  auto device = create_udp_device("knee", device_entry("Encoder", "127.0.3.35"));
  ASSERT_NE(device, nullptr);
  auto recorder = std::make_shared<JsonRecorder>(path);
  device->set_recorder(recorder);
  const std::pair<const char*, const char*> exchanges[] = {{"first", "one"}, {"second", "two"}};
  for (const auto& [request_text, reply_text] : exchanges) {
    auto reply = in_background([&, request_text = request_text] { return device->sendrecv(request_text, UDPProtocol::Json); });
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    peer.send_to(request->from, reply_text);
    EXPECT_EQ(reply.get(), reply_text);
  }
  testing::internal::CaptureStdout();
  device.reset();
  recorder.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Dump 4 items in JsonRecorder.\nDump json recorder items to " + path + "\n");

  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const Json::Value dump = Json::parse_string(text);
  ASSERT_TRUE(dump.isArray());
  ASSERT_EQ(dump.size(), 4u);
  const char* expected[4][2] = {
      {"knee@request", "first"}, {"knee@reponse", "one"}, {"knee@request", "second"}, {"knee@reponse", "two"}};
  for (Json::ArrayIndex i = 0; i < 4; ++i) {
    EXPECT_EQ(dump[i][0].asString(), expected[i][0]);
    EXPECT_EQ(dump[i][1].asString(), expected[i][1]);
    if (i > 0) {
      EXPECT_LE(dump[i - 1][2].asInt64(), dump[i][2].asInt64());
    }
  }
}

}  // namespace
