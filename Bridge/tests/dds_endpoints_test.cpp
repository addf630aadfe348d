// Typed publishers and subscribers on real Fast DDS participants: initialization and its
// failures, matching, delivery, topic ownership, and exchanges with a peer process whose
// type support is built from Talvex.idl as dynamic types.

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Talvex.h"
#include "TalvexPubSubTypes.h"
#include "context.h"
#include "process.h"
#include "publisher_instance.h"
#include "subscriber_instance.h"
#include "talvex_samples.h"

namespace {

using namespace std::chrono_literals;
using orvek::dds::Context;
using orvek::dds::create_dds_subscriber;
using orvek::dds::PublisherInstance;
using orvek::dds::SubscriberInstance;

std::string unique_topic(const std::string& name) {
  return "rt/test_" + std::to_string(getpid()) + "/" + name;
}

// Polls `condition` every 10 ms for at most `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Samples a subscriber's callback has received, in order.
template <class Message>
class Received {
 public:
  std::function<void(const Message&)> callback() {
    return [this](const Message& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    };
  }
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t size() { return messages().size(); }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

template <class T>
std::shared_ptr<PublisherInstance<T>> make_publisher(std::shared_ptr<Context> context, const std::string& topic,
                                                     bool wait_for_matched = false, int timeout_ms = 5000) {
  auto publisher = std::make_shared<PublisherInstance<T>>();
  if (!publisher->initialize(std::move(context), topic, wait_for_matched, timeout_ms)) return nullptr;
  return publisher;
}

bool topic_exists(const std::shared_ptr<Context>& context, const std::string& topic) {
  return context->participant()->lookup_topicdescription(topic) != nullptr;
}

class DdsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(context_); }
  std::shared_ptr<Context> context_ = Context::create();
};

TEST_F(DdsEndpoints, InitializeWithoutWaitingSucceedsWithNoPeer) {
  const std::string topic = unique_topic("alone");
  auto publisher = make_publisher<Talvex::PVCStateResponsePubSubType>(context_, topic);
  ASSERT_TRUE(publisher);
  EXPECT_FALSE(publisher->matched());
  EXPECT_TRUE(publisher->publish_message(Talvex::PVCStateResponse{}));
  // Registering the type with the participant published its description.
  eprosima::fastdds::dds::xtypes::TypeIdentifierPair ids;
  EXPECT_EQ(eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->type_object_registry().get_type_identifiers(
                "Talvex::PVCStateResponse", ids),
            eprosima::fastdds::dds::RETCODE_OK);

  auto subscriber = create_dds_subscriber<Talvex::PVCStateRequestPubSubType>(
      context_, unique_topic("alone_request"), [](const Talvex::PVCStateRequest&) {}, false, 5000);
  ASSERT_TRUE(subscriber);
  EXPECT_FALSE(subscriber->matched());
}

TEST_F(DdsEndpoints, WaitingWithZeroTimeoutAndNoPeerTimesOut) {
  auto expected = [](const std::string& topic) {
    return "Timeout for found matched publication with 0 ms, topic_name = " + topic + "\n";
  };
  const std::string publisher_topic = unique_topic("nobody/response");
  testing::internal::CaptureStdout();
  auto publisher = std::make_shared<PublisherInstance<Talvex::MotorControlResponsePubSubType>>();
  const bool published = publisher->initialize(context_, publisher_topic, true, 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected(publisher_topic));
  EXPECT_FALSE(published);

  const std::string subscriber_topic = unique_topic("nobody/request");
  testing::internal::CaptureStdout();
  auto subscriber = create_dds_subscriber<Talvex::MotorControlRequestPubSubType>(
      context_, subscriber_topic, [](const Talvex::MotorControlRequest&) {}, true, 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected(subscriber_topic));
  EXPECT_FALSE(subscriber);
}

TEST(DdsEndpointsWithoutParticipant, FailAtTheirPublisherOrSubscriber) {
  auto no_participant = std::make_shared<Context>();
  const std::string topic = unique_topic("no_participant");

  testing::internal::CaptureStdout();
  auto publisher = std::make_shared<PublisherInstance<Talvex::EncoderStateResponsePubSubType>>();
  EXPECT_FALSE(publisher->initialize(no_participant, topic, false, 5000));
  auto subscriber = create_dds_subscriber<Talvex::EncoderStateRequestPubSubType>(
      no_participant, topic, [](const Talvex::EncoderStateRequest&) {}, false, 5000);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            topic + " Publisher initialization failed\n" + topic + " Subscriber initialization failed\n");
  EXPECT_FALSE(subscriber);
}

TEST_F(DdsEndpoints, MatchedFollowsAPeerThatComesAndGoes) {
  const std::string topic = unique_topic("comes_and_goes");
  auto publisher = make_publisher<Talvex::OperationModeRequestPubSubType>(context_, topic);
  ASSERT_TRUE(publisher);
  EXPECT_FALSE(publisher->matched());

  auto subscriber = create_dds_subscriber<Talvex::OperationModeRequestPubSubType>(
      context_, topic, [](const Talvex::OperationModeRequest&) {}, true, 5000);
  ASSERT_TRUE(subscriber);
  EXPECT_TRUE(subscriber->matched());
  EXPECT_TRUE(eventually([&] { return publisher->matched(); }));

  subscriber.reset();
  EXPECT_TRUE(eventually([&] { return !publisher->matched(); }));

  auto second = make_publisher<Talvex::OperationModeRequestPubSubType>(context_, topic);
  subscriber = create_dds_subscriber<Talvex::OperationModeRequestPubSubType>(
      context_, topic, [](const Talvex::OperationModeRequest&) {}, true, 5000);
  ASSERT_TRUE(subscriber);
  publisher.reset();
  EXPECT_TRUE(subscriber->matched()) << "one of two publishers is left";
  second.reset();
  EXPECT_TRUE(eventually([&] { return !subscriber->matched(); }));
}

TEST_F(DdsEndpoints, BurstReachesTheCallbackOnceEachInOrder) {
  const std::string topic = unique_topic("burst");
  Received<Talvex::MotorControlRequest> received;
  auto subscriber =
      create_dds_subscriber<Talvex::MotorControlRequestPubSubType>(context_, topic, received.callback(), false, 5000);
  auto publisher = make_publisher<Talvex::MotorControlRequestPubSubType>(context_, topic, true, 5000);
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(publisher);

  constexpr int kBurst = 200;
  Talvex::MotorControlRequest request;
  request.target = "motor";
  for (int i = 0; i < kBurst; ++i) {
    request.control_word = i;
    ASSERT_TRUE(publisher->publish_message(request));
  }
  EXPECT_TRUE(eventually([&] { return received.size() >= kBurst; }, 5s));
  std::this_thread::sleep_for(100ms);
  const auto messages = received.messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(messages[i].control_word, i);
    EXPECT_EQ(messages[i].target, "motor");
  }
}

TEST_F(DdsEndpoints, LongTargetCrossesTheBusIntact) {
  const std::string topic = unique_topic("long_target");
  Received<Talvex::PositionControlRequest> received;
  auto subscriber = create_dds_subscriber<Talvex::PositionControlRequestPubSubType>(context_, topic,
                                                                                    received.callback(), false, 5000);
  auto publisher = make_publisher<Talvex::PositionControlRequestPubSubType>(context_, topic, true, 5000);
  ASSERT_TRUE(subscriber && publisher);
  auto request = talvex_samples::filled<Talvex::PositionControlRequest>();
  request.target = std::string(1000, 't');
  ASSERT_TRUE(publisher->publish_message(request));
  ASSERT_TRUE(eventually([&] { return received.size() == 1; }, 5s));
  EXPECT_TRUE(talvex_samples::equal(received.messages()[0], request));
}

// Rule for a topic shared by endpoints of one participant: each endpoint asks to delete
// it, the middleware refuses while another endpoint still uses it, so the topic goes
// with its last endpoint.
TEST_F(DdsEndpoints, SharedTopicGoesWithItsLastEndpoint) {
  const std::string topic = unique_topic("shared");
  Received<Talvex::PIDIMMGetRequest> first;
  Received<Talvex::PIDIMMGetRequest> second;
  auto publisher = make_publisher<Talvex::PIDIMMGetRequestPubSubType>(context_, topic);
  auto subscriber = create_dds_subscriber<Talvex::PIDIMMGetRequestPubSubType>(context_, topic, first.callback(),
                                                                             false, 5000);
  auto other = create_dds_subscriber<Talvex::PIDIMMGetRequestPubSubType>(context_, topic, second.callback(), false,
                                                                        5000);
  ASSERT_TRUE(publisher && subscriber && other);
  ASSERT_TRUE(eventually([&] { return publisher->matched() && other->matched(); }));

  subscriber.reset();
  EXPECT_TRUE(topic_exists(context_, topic));
  Talvex::PIDIMMGetRequest request;
  request.target = "still there";
  ASSERT_TRUE(publisher->publish_message(request));
  ASSERT_TRUE(eventually([&] { return second.size() == 1; }, 5s));
  EXPECT_EQ(second.messages()[0].target, "still there");
  EXPECT_EQ(first.size(), 0u);

  publisher.reset();
  EXPECT_TRUE(topic_exists(context_, topic));
  other.reset();
  EXPECT_FALSE(topic_exists(context_, topic));
}

TEST_F(DdsEndpoints, EndpointsOnTwoTopicsEachDeleteTheirOwn) {
  const std::string request_topic = unique_topic("own/request");
  const std::string response_topic = unique_topic("own/response");
  auto publisher = make_publisher<Talvex::PIDIMMSetResponsePubSubType>(context_, response_topic);
  auto subscriber = create_dds_subscriber<Talvex::PIDIMMSetRequestPubSubType>(
      context_, request_topic, [](const Talvex::PIDIMMSetRequest&) {}, false, 5000);
  ASSERT_TRUE(publisher && subscriber);
  EXPECT_TRUE(topic_exists(context_, response_topic));
  EXPECT_TRUE(topic_exists(context_, request_topic));

  publisher.reset();
  EXPECT_FALSE(topic_exists(context_, response_topic));
  EXPECT_TRUE(topic_exists(context_, request_topic));
  subscriber.reset();
  EXPECT_FALSE(topic_exists(context_, request_topic));
}

// Exchanges with another process that builds its type support from Talvex.idl.
class DynamicPeer : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::ChildProcess> start_peer(const std::string& type_name, const std::string& topic,
                                                         const std::vector<std::string>& mode) {
    std::vector<std::string> args = {std::string(BRIDGE_SOURCE_DIR) + "/Bridge/src/dds/Talvex.idl", type_name, topic};
    args.insert(args.end(), mode.begin(), mode.end());
    auto peer = std::make_unique<test_support::ChildProcess>(
        test_support::built_program("Bridge/tests/dynamic_peer"),
        test_support::ProcessOptions{args, {{"FASTDDS_BUILTIN_TRANSPORTS", "SHM"}}, "", true});
    EXPECT_TRUE(peer->wait_for_line("ready", 10s));
    return peer;
  }

  static std::string short_name(const std::string& type_name) { return type_name.substr(type_name.rfind(':') + 1); }

  static void stop_peer(test_support::ChildProcess& peer) {
    peer.send_signal(SIGTERM);
    EXPECT_EQ(peer.wait_exit(10s), 0);
  }

  // Our publisher to a reading peer: samples are sent until the peer prints one.
  template <class T>
  void expect_peer_reads(const typename T::type& sample) {
    const std::string topic = unique_topic(std::string("to_peer/") + short_name(T::type::type_name));
    auto peer = start_peer(T::type::type_name, topic, {"read"});
    // Discovery over shared memory can stall; a second participant gets a fresh start.
    auto context = Context::create();
    auto publisher = make_publisher<T>(context, topic, true, 10000);
    if (!publisher) {
      context.reset();
      context = Context::create();
      publisher = make_publisher<T>(context, topic, true, 10000);
    }
    ASSERT_TRUE(publisher);

    const std::string expected = "sample " + talvex_samples::to_text(sample);
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
      ASSERT_TRUE(publisher->publish_message(sample));
      seen = peer->wait_for_line("sample ", 200ms);
    }
    ASSERT_TRUE(seen);
    for (const std::string& line : peer->lines()) {
      if (line.rfind("sample ", 0) == 0) {
        EXPECT_EQ(line, expected);
      }
    }

    stop_peer(*peer);
    EXPECT_TRUE(eventually([&] { return !publisher->matched(); }, 10s)) << "the peer has gone";
  }

  // A writing peer to our subscriber.
  template <class T>
  void expect_we_read(const typename T::type& sample) {
    using Message = typename T::type;
    const std::string topic = unique_topic(std::string("from_peer/") + short_name(Message::type_name));
    auto peer = start_peer(Message::type_name, topic, {"write", talvex_samples::to_text(sample)});
    Received<Message> received;
    auto context = Context::create();
    auto subscriber = create_dds_subscriber<T>(context, topic, received.callback(), true, 10000);
    if (!subscriber) {
      context.reset();
      context = Context::create();
      subscriber = create_dds_subscriber<T>(context, topic, received.callback(), true, 10000);
    }
    ASSERT_TRUE(subscriber);

    ASSERT_TRUE(eventually([&] { return received.size() > 0; }, 10s));
    for (const Message& message : received.messages()) {
      EXPECT_TRUE(talvex_samples::equal(message, sample))
          << talvex_samples::to_text(message) << "\n" << talvex_samples::to_text(sample);
    }

    stop_peer(*peer);
    EXPECT_TRUE(eventually([&] { return !subscriber->matched(); }, 10s)) << "the peer has gone";
  }
};

Talvex::PositionControlRequest position_request(const std::string& target) {
  Talvex::PositionControlRequest request;
  request.target = target;
  request.reply_enable = true;
  request.position = 1.5f;
  request.velocity_ff = -2.0f;
  request.current_ff = 0.25f;
  return request;
}

Talvex::IMUStateResponse imu_response() {
  auto response = talvex_samples::filled<Talvex::IMUStateResponse>("imu");
  response.timestamp = 1700000000123456789ull;
  response.status = "OK";
  response.system_time_ms = 4000000001u;
  response.quaternion_w = 0.70710677f;
  return response;
}

TEST_F(DynamicPeer, ReadsOurPositionControlRequests) {
  expect_peer_reads<Talvex::PositionControlRequestPubSubType>(position_request("joint_3"));
}

TEST_F(DynamicPeer, ReadsOurIMUStateResponses) { expect_peer_reads<Talvex::IMUStateResponsePubSubType>(imu_response()); }

TEST_F(DynamicPeer, WritesPositionControlRequestsWeRead) {
  expect_we_read<Talvex::PositionControlRequestPubSubType>(position_request(std::string(1000, 'j')));
}

TEST_F(DynamicPeer, WritesIMUStateResponsesWeRead) { expect_we_read<Talvex::IMUStateResponsePubSubType>(imu_response()); }

}  // namespace
