// The worker engine on a real participant, with stand-in devices: routing, the
// one-request slot, failure paths, stopping and polling.
#include "base/printable_text.h"
#include "base/wall_clock.h"
#include "bus_client.h"
#include "engine/reply_check.h"
#include "engine/workers.h"
#include "stand_in_device.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <vector>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace Talvex;

namespace {

// The reply is captured by value, so the returned function owns its text and stays valid after the
// caller's string is gone. Both parameters are ignored: the device gives the same answer whatever
// it is asked and over either protocol.
StandInDevice::Answer always(std::string reply) {
  return [reply](const std::string&, UDPProtocol) { return reply; };
}

// Captures what the process prints while it lives.
class PrintedLines {
 public:
  // GoogleTest allows one stdout capture at a time, so two of these objects must not be alive
  // together. Create it before the action whose output is to be checked.
  PrintedLines() { testing::internal::CaptureStdout(); }
  std::string text() {
    // The first call ends the capture and keeps the text; later calls return that same text.
    // Anything printed after the first call is missing from it, so a test reads it once the lines
    // it expects must be out.
    if (!done_) {
      fflush(stdout);
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  // Ends the capture when a failed ASSERT left the test before text() was called. A capture still
  // open would make the next CaptureStdout() abort.
  ~PrintedLines() { text(); }

 private:
  bool done_ = false;
  std::string text_;
};

// Scripted device replies. The device's answer function holds a share, since the
// device's threads can still ask after the test body has returned.
struct Replies {
  // Guards `queue`, because next() runs on whichever device thread is asking.
  std::mutex mutex;
  std::deque<std::string> queue;

  // The next reply; the last one stays for every later exchange.
  std::string next() {
    std::lock_guard<std::mutex> lock(mutex);
    // The last reply is returned without being popped, so a queue that starts with at least one
    // reply does not run empty. For {"a","b"} the calls give a, b, b, b. An empty list would break
    // this: front() on an empty deque is undefined.
    if (queue.size() == 1) return queue.front();
    std::string reply = queue.front();
    queue.pop_front();
    return reply;
  }
};

// Answers with `replies` in turn, then with the last one.
StandInDevice::Answer in_turn(std::vector<std::string> replies) {
  // The script sits behind a shared pointer, so copies of the returned function advance one common
  // queue instead of each starting again at the first reply.
  auto script = std::make_shared<Replies>();
  script->queue.assign(replies.begin(), replies.end());
  return [script](const std::string&, UDPProtocol) { return script->next(); };
}

// Whether `device` counts `count` refused requests within `timeout`.
bool refused_within(DeviceInstance& device, std::uint64_t count, std::chrono::milliseconds timeout) {
  // The counter is polled every millisecond against the steady clock, which changes to the system
  // time do not move. The count is read before the deadline is checked, so even a zero timeout
  // looks once. A count above `count` also passes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (device.health().reading().refused < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fixture that gives each test its own resources, DDS context and topic. The tests follow one
// order: add the devices, start() the workers on them, then create a client(), and drive requests
// either over the bus or straight through subscriber_callback().
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = std::make_shared<GlobalResources>();
    resources_->dds_context_ = orvek::dds::Context::create();
    ASSERT_TRUE(resources_->dds_context_);
    // The process id and the test name keep runs on the same machine from hearing each other's
    // messages: process 4711 running ImuPollingAndBusRequests uses
    // "engine_4711_ImuPollingAndBusRequests".
    topic_ = "engine_" + std::to_string(getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    // Runs after a failed ASSERT too, so worker threads end before the fixture's resources go.
    // Some tests have stopped their worker already, which relies on stop() being repeatable.
    for (auto& worker : workers_) worker->stop();
    workers_.clear();
  }

  // Registers the device under its name, replacing an earlier one of that name. The returned
  // pointer shares ownership with `resources_`, so the test can hold, release and inspect the very
  // device the worker talks to.
  std::shared_ptr<StandInDevice> add_device(const std::string& name, const std::string& type,
                                            StandInDevice::Answer answer) {
    auto device = std::make_shared<StandInDevice>(name, type, std::move(answer));
    resources_->devices_[name] = device;
    return device;
  }

  // Workers of different kinds need topics of their own: `suffix` tells them apart.
  template <class W>
  std::shared_ptr<W> start(Json::Value entry = Json::Value(Json::objectValue), const std::string& suffix = "") {
    // `entry` is the function's own copy, so setting the topic leaves the caller's value alone. A
    // topic already in the entry is overwritten.
    entry["topic"] = topic_ + suffix;
    auto worker = std::make_shared<W>(entry);
    // Stored before run(), so TearDown() stops the worker even if run() returns false. The check
    // below is an EXPECT because ASSERT cannot be used in a function that returns a value.
    workers_.push_back(worker);
    EXPECT_TRUE(worker->run(resources_));
    return worker;
  }

  // Hands `request` to `worker` `count` times, each once the device has had the one
  // before; false when the device did not get them all.
  template <class W, class Request>
  static bool feed(W& worker, const Request& request, StandInDevice& device, size_t count) {
    // Calls the worker directly, without the bus. Waiting after each request matters: a second one
    // handed over too early could replace the first in the worker's slot. wait_requests() is given
    // i + 1 as a total, so the device must not have had requests before feed() starts.
    for (size_t i = 0; i < count; ++i) {
      worker.subscriber_callback(request);
      if (!device.wait_requests(i + 1, 5s)) return false;
    }
    return true;
  }

  // Joint_1's position request, once for each of the device's `replies` (the last of them
  // "good") and once more, answered with the good reply again: every reply before it has
  // been read by the time its response arrives. Only the two good replies publish.
  void expect_only_good_replies_published(StandInDevice& device, size_t replies);

  // The client uses the plain `topic_`, so it does not hear workers started with a suffix. Waiting
  // for the match comes before any publishing, since a message sent before discovery has finished
  // can be lost.
  template <class W>
  std::unique_ptr<test_support::BusClient<typename W::RequestPubSub, typename W::ResponsePubSub>> client() {
    auto bus = std::make_unique<test_support::BusClient<typename W::RequestPubSub, typename W::ResponsePubSub>>(
        resources_->dds_context_, topic_);
    EXPECT_TRUE(bus->wait_matched());
    return bus;
  }

  std::shared_ptr<GlobalResources> resources_;
  std::vector<std::shared_ptr<Worker>> workers_;
  std::string topic_;
};

// With 7 replies, feed() sends seven requests and the seventh draws the good reply, giving
// response 1. The eighth request repeats it, giving response 2. A response made from any of the
// six earlier replies would raise the count above two or show another status. An ASSERT here
// leaves just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void Engine::expect_only_good_replies_published(StandInDevice& device, size_t replies) {
  auto worker = start<PositionControlWorker>();
  auto bus = client<PositionControlWorker>();
  PositionControlRequest request;
  request.target = "Joint_1";
  ASSERT_TRUE(feed(*worker, request, device, replies));
  ASSERT_TRUE(bus->wait_for_responses(1, 5s));
  worker->subscriber_callback(request);
  ASSERT_TRUE(bus->wait_for_responses(2, 5s));
  const auto responses = bus->responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].status, "good");
  EXPECT_EQ(responses[1].status, "good");
}

// The two devices answer with different states, so the response itself tells which of them was
// asked.
TEST_F(Engine, RequestReachesItsDeviceAndIsAnswered) {
  auto one = add_device("Joint_1", "MotorV2", always(R"({"state":1,"status":"OK"})"));
  auto two = add_device("Joint_2", "MotorV2", always(R"({"state":5,"status":"FAULT"})"));
  start<SystemStateWorker>();
  auto bus = client<SystemStateWorker>();

  SystemStateRequest request;
  request.target = "Joint_2";
  // Read before the request goes out, which makes it a lower bound for the response's timestamp.
  // Equality is allowed, as both may fall on the same clock value.
  const auto before = static_cast<std::uint64_t>(get_current_timestamp());
  ASSERT_TRUE(bus->publish(request));
  ASSERT_TRUE(bus->wait_for_responses(1, 10s));
  const auto response = bus->responses().at(0);
  EXPECT_EQ(response.source, "Joint_2");
  EXPECT_EQ(response.state, 5);
  EXPECT_EQ(response.status, "FAULT");
  EXPECT_GE(response.timestamp, before);
  // Comparing the whole list checks the exact request text and also that the device was asked
  // once.
  EXPECT_EQ(two->requests(), (std::vector<std::string>{R"({"method":"GET","reqTarget":"/state"})"}));
  EXPECT_TRUE(one->requests().empty());
}

TEST_F(Engine, UnknownTargetIsReportedAndUnanswered) {
  add_device("Joint_1", "MotorV2", always(R"({"status":"OK"})"));
  PrintedLines printed;
  auto worker = start<MotorControlWorker>();
  auto bus = client<MotorControlWorker>();
  MotorControlRequest request;
  request.target = "Joint_9";
  // The unknown name goes first, so the worker meets it before the valid requests whose answers
  // the test waits for.
  ASSERT_TRUE(bus->publish(request));
  request.target = "Joint_1";
  ASSERT_TRUE(bus->publish(request));
  ASSERT_TRUE(bus->wait_for_responses(1, 10s));
  // A later request's answer: had the unknown target been answered, it would be by now.
  ASSERT_TRUE(bus->publish(request));
  ASSERT_TRUE(bus->wait_for_responses(2, 10s));
  const auto responses = bus->responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].source, "Joint_1");
  EXPECT_EQ(responses[1].source, "Joint_1");
  EXPECT_NE(printed.text().find("Can not found device by name: [Joint_9]\n"), std::string::npos);
}

// Position 1.0 is in the held exchange, 2.0 waits in the slot and 3.0 replaces it. After release()
// the device gets 3.0 and later 4.0, so four requests lead to three exchanges and three responses.
TEST_F(Engine, NewestRequestWinsWhileTheDeviceIsBusy) {
  auto device = add_device("Joint_1", "MotorV2", always(R"({"status":"OK"})"));
  auto worker = start<PositionControlWorker>();
  auto bus = client<PositionControlWorker>();
  device->hold();
  PositionControlRequest request;
  request.target = "Joint_1";
  for (float position : {1.0f, 2.0f, 3.0f}) {
    request.position = position;
    worker->subscriber_callback(request);
    // Wait until 1.0 has left the slot and its exchange has begun. Without this, 2.0 could replace
    // 1.0 before it was sent, and the expected sequence would not hold.
    if (position == 1.0f) {
      ASSERT_TRUE(device->wait_busy(5s));
    }
  }
  device->release();
  ASSERT_TRUE(bus->wait_for_responses(2, 10s));
  // A later request, answered after any the device could still have been sent.
  request.position = 4.0f;
  worker->subscriber_callback(request);
  ASSERT_TRUE(bus->wait_for_responses(3, 10s));
  EXPECT_EQ(bus->responses().size(), 3u);
  const auto requests = device->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find(R"("position":1.0)"), std::string::npos);
  EXPECT_NE(requests[1].find(R"("position":3.0)"), std::string::npos);
  EXPECT_NE(requests[2].find(R"("position":4.0)"), std::string::npos);
}

// Joint_1 is held for the whole first half, so a response for Joint_2 can arrive only if one
// device's exchange does not block another's.
TEST_F(Engine, ASilentDeviceDelaysOnlyItself) {
  auto silent = add_device("Joint_1", "MotorV2", always(R"({"status":"late"})"));
  add_device("Joint_2", "MotorV2", always(R"({"status":"OK"})"));
  auto worker = start<OperationModeWorker>();
  auto bus = client<OperationModeWorker>();
  silent->hold();
  OperationModeRequest request;
  request.target = "Joint_1";
  worker->subscriber_callback(request);
  ASSERT_TRUE(silent->wait_busy(5s));
  request.target = "Joint_2";
  worker->subscriber_callback(request);
  ASSERT_TRUE(bus->wait_for_responses(1, 5s));
  EXPECT_EQ(bus->responses()[0].source, "Joint_2");
  // The held exchange now completes and its answer is still published, which brings the count to
  // two.
  silent->release();
  ASSERT_TRUE(bus->wait_for_responses(2, 5s));
}

// The replies fail in different ways: empty, not JSON, an array at the top, members of the wrong
// type, and a number too large for its field. The seventh is good and shows that the same exchange
// thread carried on.
TEST_F(Engine, RepliesThatCannotBeUsedPublishNothingAndTheThreadGoesOn) {
  auto device = add_device("Joint_1", "MotorV2",
                           in_turn({"", "not json", "[1,2]", R"({"status":[1]})", R"({"status":"OK","position":"x"})",
                                    R"({"current_id":1e12})", R"({"status":"good"})"}));
  PrintedLines printed;
  ASSERT_NO_FATAL_FAILURE(expect_only_good_replies_published(*device, 7));
  // The first failure in full, the five after it counted, all accounted for once the
  // device answers again. The empty reply is the device's own failed exchange.
  const std::string text = printed.text();
  // Of the six bad replies, the empty one gives the line printed in full, which is why nothing
  // follows the colon. The other five give both the "5 more times" and the "after 5 failed
  // exchanges"; the empty one is not in that total.
  EXPECT_NE(text.find("Parse response failed: \n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Parse response failed: not json"), std::string::npos) << text;
  EXPECT_NE(text.find("Device Joint_1 failed 5 more times in "), std::string::npos) << text;
  EXPECT_NE(text.find(" s: 5 x Parse response failed\nDevice Joint_1 answers again after 5 failed exchanges in "),
            std::string::npos)
      << text;
}

// Checks refuse_json_reply() directly, without worker or device. It returns nullptr for a usable
// reply and otherwise a short reason, which the worker test further down expects to find in the
// printed line.
TEST(ReplyCheck, AReplyIsOneCompleteDocumentFollowedOnlyByBlanksAndZeroBytes) {
  struct Case {
    // A std::string rather than a C string, because several replies contain zero bytes and their
    // length counts.
    std::string reply;
    const char* refused;  // nullptr: read as a document
  };
  // The document is 15 characters long, so this reply is exactly kReplyCapacity bytes. A reply
  // that fills the buffer cannot be told from a longer one that was cut, so it is refused although
  // the document is complete. The accepted case with 16 in place of 15 is one byte shorter.
  const std::string filled = R"({"status":"OK"})" + std::string(DeviceInstance::kReplyCapacity - 15, ' ');
  // Replies with a zero byte give their length explicitly, as the string constructor would
  // otherwise stop at the first one. The document with its terminator is 15 + 1 = 16 bytes; with
  // "\r\n", two zeros and a blank it is 20. Change the length together with the text.
  const Case cases[] = {
      {R"({"status":"OK"})", nullptr},
      {std::string("{\"status\":\"OK\"}\0", 16), nullptr},  // a C string with its terminator
      {std::string("{\"status\":\"OK\"}\r\n\0\0 ", 20), nullptr},
      {R"({"status":"OK"})" + std::string(DeviceInstance::kReplyCapacity - 16, ' '), nullptr},
      {R"({"position":2.5,"status":"OK")", "not a document"},  // cut short
      {std::string("{\"status\":\"O\0K\"}", 16), "not a document"},
      {"", "not a document"},
      {R"({"position":2.5,"status":"OK"}x)", "bytes after the document"},
      {R"({"status":"OK"}{"status":"OK"})", "bytes after the document"},
      {std::string("{\"status\":\"OK\"}\0x", 17), "bytes after the document"},
      {filled, "cut at the receive buffer"},
      {"null", "not an object"},
      {R"([{"status":"OK"}])", "not an object"},
      {R"({"status":"OK","position":1.5,"position":2.5})", "a member given twice"},
      {R"({"status":"OK","gains":{"kp":1,"kp":2}})", "a member given twice"},
  };
  for (const Case& c : cases) {
    Json::Value document;
    const char* refused = refuse_json_reply(c.reply, document);
    // EXPECT_STREQ takes two null pointers as equal and a null against any text as different, so
    // this one check covers accepted and refused replies alike.
    EXPECT_STREQ(refused, c.refused) << printable_text(c.reply);
    if (c.refused == nullptr) {
      EXPECT_EQ(document["status"].asString(), "OK") << printable_text(c.reply);
    }
  }
}

TEST_F(Engine, RepliesThatAreNotOneCompleteDocumentPublishNothing) {
  // Each refused reply would convert to a response if the reader kept what it read.
  const std::vector<std::string> refused = {
      R"({"position":2.5,"status":"OK")",
      R"({"position":2.5,"status":"OK"}x)",
      R"({"status":"OK"}{"status":"OK"})",
      R"({"status":"OK"})" + std::string(DeviceInstance::kReplyCapacity - 15, ' '),
  };
  // A copy, because refused.front() is needed again below to build the expected line.
  std::vector<std::string> replies = refused;
  // The good reply is 17 characters and its terminating zero makes 18. It shows that the trailing
  // zero byte is accepted on the way through the worker too.
  replies.push_back(std::string("{\"status\":\"good\"}\0", 18));
  auto device = add_device("Joint_1", "MotorV2", in_turn(replies));
  PrintedLines printed;
  ASSERT_NO_FATAL_FAILURE(expect_only_good_replies_published(*device, replies.size()));
  // The first refusal in full, with why; every later one counted.
  const std::string text = printed.text();
  EXPECT_NE(text.find("Parse response failed: " + refused.front() + " (not a document)\n"), std::string::npos)
      << text;
  // Four replies are refused: the first is printed in full, leaving 3 in the summary, while the
  // closing line counts all 4.
  EXPECT_NE(text.find(" s: 3 x Parse response failed\nDevice Joint_1 answers again after 4 failed exchanges in "),
            std::string::npos)
      << text;
}

// A UDP device is served by the worker's exchange loop: a request that comes while
// the device's exchange is in progress waits in its slot, where a newer one replaces
// it; each response answers its own request.
TEST_F(Engine, TheNewestWaitingRequestGoesToAUdpDeviceAndEachResponseAnswersItsOwn) {
  // A real UDP socket on a loopback address plays the device. It is bound before any request is
  // sent, so the first datagram has somewhere to arrive. Address and port must match the entry
  // below.
  test_support::LoopbackPeer peer("127.0.6.1", 2333);
  ASSERT_TRUE(peer.bound());
  Json::Value entry;
  entry["type"] = "MotorV2";
  entry["ip"] = "127.0.6.1";
  entry["protocol_json_port"] = 2333;
  entry["protocol_fastbinary_port"] = 2335;
  PrintedLines printed;
  resources_->devices_["Joint_1"] = DeviceInstance::create_by_json("Joint_1", entry);
  ASSERT_TRUE(resources_->devices_["Joint_1"]);
  auto worker = start<PositionControlWorker>();
  auto bus = client<PositionControlWorker>();
  PositionControlRequest request;
  request.target = "Joint_1";
  request.reply_enable = true;
  // The device echoes the set-point it was sent.
  const auto answer = [&](const test_support::Datagram& datagram) {
    const Json::Value sent = Json::parse_string(datagram.payload);
    Json::Value reply;
    reply["status"] = "OK";
    reply["position"] = sent["position"];
    reply["current_id"] = 1;
    peer.send_to(datagram.from, Json::write_compact(reply));
  };
  request.position = 1.0f;
  worker->subscriber_callback(request);
  // Receiving the first datagram proves that 1.0 is on its way and its exchange is open. Sent any
  // earlier, 2.0 or 3.0 could have replaced it in the slot.
  const auto first = peer.receive();
  ASSERT_TRUE(first);
  for (const float position : {2.0f, 3.0f}) {
    request.position = position;
    worker->subscriber_callback(request);
  }
  // Answering ends the first exchange and lets the waiting request go out. By then 3.0 has
  // replaced 2.0, so the next datagram must carry 3.0.
  answer(*first);
  const auto second = peer.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(Json::parse_string(second->payload)["position"].asFloat(), 3.0f);
  answer(*second);
  ASSERT_TRUE(bus->wait_for_responses(2, 5s));
  // Both exchanges are over here, so a 2.0 still queued would have the chance to show up as a
  // third datagram within these 100 ms.
  EXPECT_FALSE(peer.receive(100ms)) << "the replaced request was sent";
  const auto responses = bus->responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].position, 1.0f);
  EXPECT_EQ(responses[1].position, 3.0f);
}

// Three workers share one device, so a bad value let through by any of them would appear in the
// same request list. The order is 2.5 in the held exchange, 3.5 in the slot, seven refused
// requests, then 4.5.
TEST_F(Engine, NonFiniteSetPointsAndGainsAreNeverSent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto device = add_device("Joint_1", "MotorV2", always(R"({"status":"OK"})"));
  PrintedLines printed;
  auto position = start<PositionControlWorker>();
  auto current = start<CurrentControlWorker>(Json::Value(Json::objectValue), "_current");
  auto gains = start<PIDIMMSetWorker>(Json::Value(Json::objectValue), "_gains");
  struct Case {
    std::function<void()> deliver;
    const char* member;
  };
  // Builds a request with one field set, chosen by a pointer to member, and returns a function
  // that delivers it. The inner lambda copies the request and the worker pointer, so it can be
  // called after this helper has returned.
  auto position_request = [&](float PositionControlRequest::*member, float value) {
    PositionControlRequest request;
    request.target = "Joint_1";
    request.*member = value;
    return [=] { position->subscriber_callback(request); };
  };
  auto gain_request = [&](float PIDIMMSetRequest::*member, float value) {
    PIDIMMSetRequest request;
    request.target = "Joint_1";
    request.*member = value;
    return [=] { gains->subscriber_callback(request); };
  };
  CurrentControlRequest current_request;
  current_request.target = "Joint_1";
  current_request.current = -inf;
  // NaN and both infinities occur among the cases, and `member` is the field name expected in the
  // printed refusal.
  const Case cases[] = {
      {position_request(&PositionControlRequest::position, nan), "position"},
      {position_request(&PositionControlRequest::velocity_ff, inf), "velocity_ff"},
      {position_request(&PositionControlRequest::current_ff, -inf), "current_ff"},
      {[&] { current->subscriber_callback(current_request); }, "current"},
      {gain_request(&PIDIMMSetRequest::control_position_kp_imm, nan), "control_position_kp_imm"},
      {gain_request(&PIDIMMSetRequest::control_velocity_kp_imm, inf), "control_velocity_kp_imm"},
      {gain_request(&PIDIMMSetRequest::control_velocity_ki_imm, nan), "control_velocity_ki_imm"},
  };
  // Holding the device before the first request keeps the slot's content under the test's control
  // until release().
  device->hold();
  position_request(&PositionControlRequest::position, 2.5f)();
  ASSERT_TRUE(device->wait_busy(5s));
  // While the device is busy, a finite set-point waits in the slot: the refused
  // requests must not displace it.
  position_request(&PositionControlRequest::position, 3.5f)();
  for (const Case& c : cases) c.deliver();
  device->release();
  ASSERT_TRUE(device->wait_requests(2, 5s));
  // A later set-point reaches the device after anything still waiting for it.
  position_request(&PositionControlRequest::position, 4.5f)();
  ASSERT_TRUE(device->wait_requests(3, 5s));
  const auto sent = device->requests();
  // Exactly three: a refused request that was sent anyway would add a fourth or push out 3.5.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find(R"("position":2.5)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("position":3.5)"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find(R"("position":4.5)"), std::string::npos) << sent[2];
  const std::string text = printed.text();
  for (const Case& c : cases) {
    // The name is followed by " is", so the line for "current" does not also match the one for
    // "current_ff".
    const std::string line = std::string("Refused request for device [Joint_1]: ") + c.member + " is not a finite number\n";
    EXPECT_NE(text.find(line), std::string::npos) << c.member;
    // The first and last place of the line being the same means it was printed once.
    EXPECT_EQ(text.find(line), text.rfind(line)) << c.member;
  }
}

TEST_F(Engine, FastBinaryNeedsABinaryForm) {
  auto device = add_device("Joint_1", "MotorV2", always(std::string("\x1a\x3f\xc0\0\0\x40\0\0\0\xbf\x80\0\0", 13)));
  PrintedLines printed;
  Json::Value entry;
  entry["protocol"] = "FastBinary";
  auto position = start<PositionControlWorker>(entry);
  PositionControlRequest request;
  request.target = "Joint_1";
  // The exchange's thread counts each request it cannot encode, then says so; the
  // second count comes after the first request's line.
  for (std::uint64_t refused = 1; refused <= 2; ++refused) {
    // The next request is handed over after the previous one has been counted; otherwise it could
    // replace that one in the slot and the second count would not come.
    position->subscriber_callback(request);
    ASSERT_TRUE(refused_within(*device, refused, 10s)) << refused;
  }
  EXPECT_TRUE(device->requests().empty());
  EXPECT_NE(printed.text().find("Recv a null message.\n"), std::string::npos);
  EXPECT_NE(printed.text().find("Config " + topic_ + " to FastBinary protocol.\n"), std::string::npos);
}

// The scripted replies are 12, 14, 0 and 13 bytes long, and just the 13-byte one becomes a
// response. The lengths are given explicitly because the replies contain zero bytes.
TEST_F(Engine, PvcReadOutOverFastBinary) {
  // Later polls get the good reply.
  auto answer = in_turn({std::string(12, '\0'), std::string(14, '\0'), "",
                         std::string("\x1a\x3f\xc0\0\0\x40\0\0\0\xbf\x80\0\0", 13)});
  // Wraps the script to check the protocol of each exchange. It runs on the device's side and
  // returns a value, hence EXPECT and not ASSERT.
  auto device = add_device("Joint_1", "MotorV2", [answer](const std::string& request, UDPProtocol protocol) {
    EXPECT_EQ(protocol, UDPProtocol::FastBinary);
    return answer(request, protocol);
  });
  PrintedLines printed;
  Json::Value entry;
  entry["protocol"] = "FastBinary";
  entry["request_freq"] = 1;  // the poll asks first; the bus requests follow
  auto worker = start<PVCStateWorker>(entry);
  auto bus = client<PVCStateWorker>();
  ASSERT_TRUE(device->wait_requests(1, 5s));
  PVCStateRequest request;
  request.target = "Joint_1";
  // The poll's own request is number 1, so the bus requests count from 2 to 4. Waiting for each
  // keeps them from replacing one another, so all four replies are used in order.
  for (size_t i = 2; i <= 4; ++i) {
    worker->subscriber_callback(request);
    ASSERT_TRUE(device->wait_requests(i, 5s));
  }
  ASSERT_TRUE(bus->wait_for_responses(1, 5s));
  const auto response = bus->responses()[0];
  EXPECT_EQ(response.position, 1.5f);
  EXPECT_EQ(response.velocity, 2.0f);
  EXPECT_EQ(response.current, -1.0f);
  EXPECT_EQ(response.status, "OK");
  // The poll and the bus requests send the same single byte.
  for (const auto& sent : device->requests()) EXPECT_EQ(sent, std::string(1, '\x1a'));
  const std::string text = printed.text();
  // The 12-byte reply is printed in full. The 14-byte one is the "1 x" of the summary, and
  // together they are the 2 failed exchanges. The empty reply is in neither number, and the last
  // check makes sure it is not reported as a size of 0.
  EXPECT_NE(text.find("Failed to check response data. size = 12\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" s: 1 x Failed to check response data\nDevice Joint_1 answers again after 2 failed exchanges in "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("size = 0"), std::string::npos);
}

// These workers are built without start(), so TearDown() does not know them and each is stopped
// here. That also checks that stop() copes with a run() that returned false.
TEST_F(Engine, RunRefusesBadEntries) {
  auto device = add_device("Joint_1", "MotorV2", always("{}"));
  PrintedLines printed;
  Json::Value entry;
  entry["name"] = "SystemStateWorker";
  entry["protocol"] = "json";
  SystemStateWorker lower_case(entry);
  EXPECT_FALSE(lower_case.run(resources_));
  lower_case.stop();
  // Built now because the expected line quotes the whole entry, and the next step changes its
  // protocol.
  const std::string unknown_protocol = "Unknow udp_protocol[1], config = " + entry.toStyledString() + "\n";

  entry["protocol"] = Json::Value(Json::arrayValue);
  SystemStateWorker array_protocol(entry);
  EXPECT_FALSE(array_protocol.run(resources_));
  array_protocol.stop();

  // A fresh entry without a protocol, so the rate's wrong type is the one thing to refuse. It has
  // no name either, yet the expected message still names PVCStateWorker.
  Json::Value polled;
  polled["request_freq"] = Json::Value(Json::objectValue);
  PVCStateWorker bad_rate(polled);
  EXPECT_FALSE(bad_rate.run(resources_));
  bad_rate.stop();
  EXPECT_TRUE(device->requests().empty());
  const std::string text = printed.text();
  EXPECT_NE(text.find(unknown_protocol), std::string::npos);
  EXPECT_NE(text.find("Wrong type of member 'protocol' in config of worker SystemStateWorker\n"), std::string::npos);
  EXPECT_NE(text.find("Wrong type of member 'request_freq' in config of worker PVCStateWorker\n"), std::string::npos);
  // The refusal comes before a polling period is announced.
  EXPECT_EQ(text.find("PVC sleep_us_"), std::string::npos);
}

// After stop() a request for a device of the worker is one that came during the stop:
// counted as not sent, not reported as unknown. A name that is no device is counted
// among the unknown names.
TEST_F(Engine, StopIsHarmlessAndLateRequestsAreCountedAsNotSent) {
  auto motor = add_device("Joint_1", "MotorV2", always(R"({"status":"OK"})"));
  // Not run at all: stop() must work, twice, on a worker that has nothing to stop.
  EncoderStateWorker never_started{Json::Value(Json::objectValue)};
  never_started.stop();
  never_started.stop();

  PrintedLines printed;
  auto worker = start<EncoderStateWorker>();
  worker->stop();
  worker->stop();
  EncoderStateRequest request;
  request.target = "Joint_1";
  worker->subscriber_callback(request);
  request.target = "Joint_9";
  worker->subscriber_callback(request);
  const std::string text = printed.text();
  EXPECT_EQ(text.find("Can not found device by name: [Joint_1]"), std::string::npos) << text;
  EXPECT_NE(text.find("Can not found device by name: [Joint_9]\n"), std::string::npos) << text;
  const DeviceHealth::Reading counts = motor->health().reading();
  // The Joint_1 request is counted as 1 received and 1 not sent, with no exchange begun. The
  // Joint_9 request belongs to no device and shows up in the shared count instead, which starts at
  // zero with this test's own resources.
  EXPECT_EQ(counts.requests, 1u);
  EXPECT_EQ(counts.not_sent, 1u);
  EXPECT_EQ(counts.exchanges, 0u);
  EXPECT_EQ(resources_->unknown_requests_->load(), 1u);
  EXPECT_TRUE(motor->requests().empty());
}

// While stop() waits for one device's exchange, requests for every device of the
// worker still find their context: none is reported as unknown.
TEST_F(Engine, RequestsDuringStopStillFindTheirDevice) {
  auto busy = add_device("Joint_1", "MotorV2", always(R"({"status":"OK"})"));
  add_device("Joint_2", "MotorV2", always(R"({"status":"OK"})"));
  PrintedLines printed;
  auto worker = start<SystemStateWorker>();
  busy->hold();
  SystemStateRequest request;
  request.target = "Joint_1";
  worker->subscriber_callback(request);
  ASSERT_TRUE(busy->wait_busy(5s));
  // stop() runs on a thread of its own, because it blocks until the held exchange ends and this
  // thread has to release it.
  auto stopping = std::async(std::launch::async, [&] { worker->stop(); });
  // stop() is now joining (or about to join) the busy device's thread.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);
  for (const char* target : {"Joint_1", "Joint_2"}) {
    request.target = target;
    worker->subscriber_callback(request);
  }
  busy->release();
  stopping.get();
  EXPECT_EQ(printed.text().find("Can not found device by name"), std::string::npos);
  EXPECT_EQ(busy->requests().size(), 1u);
  // Each request is answered or counted as not sent, whichever its device's stop met.
  for (const char* name : {"Joint_1", "Joint_2"}) {
    const DeviceHealth::Reading r = resources_->devices_[name]->health().reading();
    // Each request ends in exactly one of these counters, so they add up to the number received.
    // For Joint_1 that is 2 = 1 exchanged + 1 not sent. For Joint_2 the single request may be
    // either answered or not sent, depending on how far stop() had got.
    EXPECT_EQ(r.requests, r.answers + r.timeouts + r.bad_replies + r.replaced + r.not_sent + r.refused) << name;
  }
  EXPECT_EQ(busy->health().reading().not_sent, 1u);
}

// An absent protocol runs like "Json", but a member that is present and null is refused, as is the
// lower-case spelling. A lookup that treats null like absent would fail the third case.
TEST_F(Engine, EntryIsReadAsWrittenAndLeftAsItIs) {
  struct Case {
    const char* protocol_json;  // the member "protocol" as JSON text; nullptr: absent
    bool runs;
  };
  const Case cases[] = {{nullptr, true}, {"\"Json\"", true}, {"null", false}, {"\"json\"", false}};
  for (const Case& c : cases) {
    // A polling worker without a rate: reading it must not add it to the entry.
    Json::Value entry(Json::objectValue);
    entry["name"] = "PVCStateWorker";
    entry["topic"] = topic_ + "_entry";
    if (c.protocol_json) entry["protocol"] = Json::parse_string(c.protocol_json);
    const std::string label = c.protocol_json ? c.protocol_json : "(absent)";
    auto worker = std::make_shared<PVCStateWorker>(entry);
    // Lives for one turn of the loop, so each capture ends before the next begins.
    PrintedLines printed;
    EXPECT_EQ(worker->run(resources_), c.runs) << label;
    worker->stop();
    if (!c.runs) {
      // Compared as a whole, not searched: the refusal must be the sole output. The quoted entry
      // must equal the test's own, so a request_freq added while reading would show.
      EXPECT_EQ(printed.text(), "Unknow udp_protocol[1], config = " + entry.toStyledString() + "\n") << label;
    }
  }
}

// The encoder and the IMU would give the same usable reply as the motors, so their empty request
// lists can only come from the worker not asking them.
TEST_F(Engine, PvcPollingAsksEveryMotorAndNoEncoder) {
  const std::string reply = R"({"current":0.5,"position":1.25,"status":"OK","velocity":-2.0})";
  auto motor_1 = add_device("Joint_1", "MotorV2", always(reply));
  auto motor_2 = add_device("Joint_2", "MotorV2", always(reply));
  auto encoder = add_device("Encoder_1", "Encoder", always(reply));
  auto imu = add_device("IMU_1", "IMU", always(reply));
  PrintedLines printed;
  Json::Value entry;
  entry["request_freq"] = 100;
  start<PVCStateWorker>(entry);
  auto bus = client<PVCStateWorker>();
  // At 100 polls a second, 20 requests take about 0.2 s; the 10 s limit is slack for a loaded
  // machine.
  ASSERT_TRUE(motor_1->wait_requests(20, 10s));
  ASSERT_TRUE(motor_2->wait_requests(20, 10s));
  ASSERT_TRUE(bus->wait_for_responses(10, 10s));
  EXPECT_TRUE(encoder->requests().empty());
  EXPECT_TRUE(imu->requests().empty());
  EXPECT_EQ(motor_1->requests()[0], R"({"current":true,"method":"GET","position":true,"reqTarget":"/measured","velocity":true})");
  const auto response = bus->responses()[0];
  // Either motor may answer first, so no order between them is assumed.
  EXPECT_TRUE(response.source == "Joint_1" || response.source == "Joint_2");
  EXPECT_EQ(response.position, 1.25f);
  EXPECT_EQ(response.velocity, -2.0f);
  EXPECT_EQ(response.current, 0.5f);
  // Stopped before the output is read, so polling has ended when the capture is closed.
  workers_[0]->stop();
  const std::string text = printed.text();
  // A rate of 100 per second gives a period of 1,000,000 / 100 = 10000 microseconds. The second
  // search leaves out the value, so a line with another period would be noticed too. If neither
  // were found the two results would also be equal, which is why the next check is needed.
  EXPECT_EQ(text.find("PVC sleep_us_ = 10000\n"), text.rfind("PVC sleep_us_"));
  EXPECT_NE(text.find("PVC sleep_us_ = 10000\n"), std::string::npos);
}

// The motor has the same reply ready as the IMU, so its empty request list after five responses
// shows that polling passes it over.
TEST_F(Engine, ImuPollingAndBusRequests) {
  const std::string reply =
      R"({"acceleration_x":0.0,"acceleration_y":0.0,"acceleration_z":1.0,"frame_type":"HI91","gyroscope_x":0.0,)"
      R"("gyroscope_y":0.0,"gyroscope_z":0.0,"magnetometer_x":0.0,"magnetometer_y":0.0,"magnetometer_z":0.0,)"
      R"("pitch":2.0,"pressure":0.0,"quaternion_w":1.0,"quaternion_x":0.0,"quaternion_y":0.0,"quaternion_z":0.0,)"
      R"("roll":1.0,"status":"OK","sync_time":1.5,"system_time_ms":1234,"temperature":21,"yaw":3.0})";
  auto imu = add_device("IMU_1", "IMU", always(reply));
  auto motor = add_device("Joint_1", "MotorV2", always(reply));
  Json::Value entry;
  entry["request_freq"] = 50;
  auto worker = start<IMUStateWorker>(entry);
  auto bus = client<IMUStateWorker>();
  ASSERT_TRUE(bus->wait_for_responses(5, 10s));
  const auto response = bus->responses()[0];
  EXPECT_EQ(response.source, "IMU_1");
  EXPECT_EQ(response.status, "OK");
  EXPECT_EQ(response.system_time_ms, 1234u);
  EXPECT_EQ(response.sync_time, 1.5f);
  EXPECT_EQ(response.roll, 1.0f);
  // The reply holds the integer 21, which must convert to the response's float.
  EXPECT_EQ(response.temperature, 21.0f);
  EXPECT_EQ(imu->requests()[0], "1");
  EXPECT_TRUE(motor->requests().empty());
  // A bus request for any device is served as well.
  IMUStateRequest request;
  request.target = "Joint_1";
  ASSERT_TRUE(bus->publish(request));
  ASSERT_TRUE(motor->wait_requests(1, 10s));
}

// At one poll a second, stop() may come just after a poll and have most of a period still ahead.
// The 5 s bound leaves room for a slow machine while still catching a stop() that hangs.
TEST_F(Engine, SlowPollingStopsWithinAboutOnePeriod) {
  auto motor = add_device("Joint_1", "MotorV2", always(R"({"status":"OK"})"));
  Json::Value entry;
  entry["request_freq"] = 1;
  auto worker = start<PVCStateWorker>(entry);
  // Waits for the first poll, so stop() meets a polling loop that is already running.
  ASSERT_TRUE(motor->wait_requests(1, 5s));
  const auto begin = std::chrono::steady_clock::now();
  worker->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

}  // namespace
