// Typed publishers and subscribers on real Fast DDS participants: initialization and its
// failures, matching, delivery, topic ownership, and exchanges with a peer process whose
// type support is built from Talvex.idl as dynamic types.

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dds/Talvex.h"
#include "dds/TalvexPubSubTypes.h"
#include "dds/context.h"
#include "dds/data_representation.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"
#include "process.h"
#include "talvex_samples.h"

namespace {

using namespace std::chrono_literals;
using orvek::dds::Context;
using orvek::dds::create_dds_subscriber;
using orvek::dds::PublisherInstance;
using orvek::dds::SubscriberInstance;

// The process id keeps test runs sharing a domain apart: process 4711 asking for "burst" gets
// "rt/test_4711/burst". Within one process nothing else separates tests, so each passes its own
// name. A peer process must be handed the finished string, since calling this there would give
// another id.
std::string unique_topic(const std::string& name) {
  return "rt/test_" + std::to_string(getpid()) + "/" + name;
}

// Polls `condition` every 10 ms for at most `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and one that comes true during the last sleep still counts. It runs on the calling thread and
  // may run many times.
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
  // The returned function keeps a bare pointer to this object, so the object must outlive the
  // subscriber holding the function. The tests declare it before the subscriber, which is
  // therefore destroyed first.
  std::function<void(const Message&)> callback() {
    return [this](const Message& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    };
  }
  // Returns a copy taken under the lock, so the caller can index or loop over it while further
  // samples arrive. Two calls may see different lengths; keep one result when several checks must
  // agree.
  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  // Takes the lock through messages(), so it must not be called with mutex_ held: std::mutex
  // cannot be locked twice by one thread.
  size_t size() { return messages().size(); }

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// Gives a publisher that is ready to use, or null when initialize() fails, in which case the
// half-made instance is dropped here. By default it does not wait for a reader; tests that must
// not lose their first sample pass true.
template <class T>
std::shared_ptr<PublisherInstance<T>> make_publisher(std::shared_ptr<Context> context, const std::string& topic,
                                                     bool wait_for_matched = false, int timeout_ms = 5000) {
  auto publisher = std::make_shared<PublisherInstance<T>>();
  if (!publisher->initialize(std::move(context), topic, wait_for_matched, timeout_ms)) return nullptr;
  return publisher;
}

// Asks only this participant for topics it has created itself, so the answer needs no discovery
// and the tests can check it straight after an endpoint is destroyed.
bool topic_exists(const std::shared_ptr<Context>& context, const std::string& topic) {
  return context->participant()->lookup_topicdescription(topic) != nullptr;
}

// googletest builds a new fixture for each test, so each has a context of its own. The context is
// made with the object and checked in SetUp, where a fatal failure skips the test body. Endpoints
// local to a test body are gone before the fixture lets go of the context.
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
  // With no reader matched, publishing must still report success.
  EXPECT_TRUE(publisher->publish_message(Talvex::PVCStateResponse{}));
  // Registering the type with the participant published its description.
  auto& registry = eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->type_object_registry();
  eprosima::fastdds::dds::xtypes::TypeIdentifierPair ids;
  EXPECT_EQ(registry.get_type_identifiers("Talvex::PVCStateResponse", ids), eprosima::fastdds::dds::RETCODE_OK);

  auto subscriber = create_dds_subscriber<Talvex::PVCStateRequestPubSubType>(
      context_, unique_topic("alone_request"), [](const Talvex::PVCStateRequest&) {}, false, 5000);
  ASSERT_TRUE(subscriber);
  EXPECT_FALSE(subscriber->matched());
}

TEST_F(DdsEndpoints, WaitingWithZeroTimeoutAndNoPeerTimesOut) {
  // Both sides are expected to print the same line, with only the topic differing, so one lambda
  // builds it for both.
  auto expected = [](const std::string& topic) {
    return "Timeout for found matched publication with 0 ms, topic_name = " + topic + "\n";
  };
  const std::string publisher_topic = unique_topic("nobody/response");
  testing::internal::CaptureStdout();
  auto publisher = std::make_shared<PublisherInstance<Talvex::MotorControlResponsePubSubType>>();
  // The result is stored and checked after the capture ends: a failed expectation reports on
  // stdout, and its text would otherwise land in the captured output.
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
  // Built directly and not through Context::create(), which is why this test does without the
  // fixture. Both endpoints are tried under one capture, so the expected text holds the
  // publisher's line first and then the subscriber's.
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

  // Waiting for the match makes the subscriber's own matched() true on return. The publisher
  // learns of the match separately, so its side is polled.
  auto subscriber = create_dds_subscriber<Talvex::OperationModeRequestPubSubType>(
      context_, topic, [](const Talvex::OperationModeRequest&) {}, true, 5000);
  ASSERT_TRUE(subscriber);
  EXPECT_TRUE(subscriber->matched());
  EXPECT_TRUE(eventually([&] { return publisher->matched(); }));

  subscriber.reset();
  EXPECT_TRUE(eventually([&] { return !publisher->matched(); }));

  // Now two publishers face one subscriber. Losing the first must leave matched() true, and only
  // losing the second may turn it false, so the flag has to follow the number of peers and not
  // just the latest event.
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
  // The publisher is the side that waits, since the subscriber already exists: no sample goes out
  // before the writer knows its reader, so sample 0 is not lost.
  auto publisher = make_publisher<Talvex::MotorControlRequestPubSubType>(context_, topic, true, 5000);
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(publisher);

  constexpr int kBurst = 200;
  Talvex::MotorControlRequest request;
  request.target = "motor";
  for (int i = 0; i < kBurst; ++i) {
    // The index travels in the sample, so the values 0 to 199 show afterwards that nothing is
    // missing, repeated or out of order.
    request.control_word = i;
    ASSERT_TRUE(publisher->publish_message(request));
  }
  // Polls for at least kBurst samples, so that a surplus does not run into the timeout. The pause
  // that follows gives a late duplicate time to arrive before the exact count is compared.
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
  // Only the target is replaced; the other fields keep the values filled() gave them, so the final
  // comparison also shows that a long string does not disturb its neighbours.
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
  // The publisher counts as matched with either of the two readers, so `other` is asked as well:
  // it is the one that has to receive the sample sent once `subscriber` is gone.
  ASSERT_TRUE(eventually([&] { return publisher->matched() && other->matched(); }));

  subscriber.reset();
  EXPECT_TRUE(topic_exists(context_, topic));
  Talvex::PIDIMMGetRequest request;
  request.target = "still there";
  ASSERT_TRUE(publisher->publish_message(request));
  ASSERT_TRUE(eventually([&] { return second.size() == 1; }, 5s));
  EXPECT_EQ(second.messages()[0].target, "still there");
  // The first subscriber was destroyed before the sample was published, so its callback must not
  // have run.
  EXPECT_EQ(first.size(), 0u);

  publisher.reset();
  EXPECT_TRUE(topic_exists(context_, topic));
  // The last endpoint on the topic goes here. The check that follows does not poll, so the topic
  // has to be deleted by the time reset() returns.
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

  // No second endpoint holds this topic back, so it disappears at once, while the topic of the
  // endpoint that is still alive must stay.
  publisher.reset();
  EXPECT_FALSE(topic_exists(context_, response_topic));
  EXPECT_TRUE(topic_exists(context_, request_topic));
  subscriber.reset();
  EXPECT_FALSE(topic_exists(context_, request_topic));
}

// Plain middleware endpoints of one encoding on the context's participant, to see what
// our endpoints announce.
class OneEncodingEndpoints {
 public:
  OneEncodingEndpoints(std::shared_ptr<Context> context, const std::string& topic_name)
      : context_(std::move(context)) {
    using namespace eprosima::fastdds::dds;
    DomainParticipant* participant = context_->participant();
    // TypeSupport takes ownership of the raw pointer. The type has to be registered before the
    // topic is created, because create_topic() finds it by name. When one of our endpoints has
    // already made this topic with the same type, create_topic() returns the existing one.
    type_ = TypeSupport(new Talvex::PIDIMMSetRequestPubSubType());
    type_.register_type(participant);
    topic_ = context_->create_topic(topic_name, type_.get_type_name(), participant->get_default_topic_qos(), nullptr,
                                    StatusMask::all());
    publisher_ = participant->create_publisher(PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
  }
  ~OneEncodingEndpoints() {
    // Children go before their parents: the middleware refuses to delete a subscriber or publisher
    // that still has readers or writers. The participant outlives this body because context_ is
    // released only after it.
    for (auto* reader : readers_) subscriber_->delete_datareader(reader);
    for (auto* writer : writers_) publisher_->delete_datawriter(writer);
    context_->participant()->delete_subscriber(subscriber_);
    context_->participant()->delete_publisher(publisher_);
  }

  eprosima::fastdds::dds::DataReader* reader(eprosima::fastdds::dds::DataRepresentationId_t representation) {
    auto qos = subscriber_->get_default_datareader_qos();
    orvek::dds::apply_endpoint_qos(qos);
    // Set after apply_endpoint_qos(), so that nothing overwrites it, and narrowed to a single
    // entry: a reader accepts whatever its list names, so this one can match only writers of that
    // encoding. The object keeps the pointer and deletes the reader; callers just borrow it.
    qos.representation().m_value = {representation};
    readers_.push_back(subscriber_->create_datareader(topic_, qos));
    return readers_.back();
  }
  eprosima::fastdds::dds::DataWriter* writer(eprosima::fastdds::dds::DataRepresentationId_t representation) {
    auto qos = publisher_->get_default_datawriter_qos();
    orvek::dds::apply_endpoint_qos(qos);
    // As for the reader, the encoding is set last. A writer offers a single representation, and
    // this is the one a reader's list has to contain for the two to match.
    qos.representation().m_value = {representation};
    writers_.push_back(publisher_->create_datawriter(topic_, qos));
    return writers_.back();
  }

 private:
  std::shared_ptr<Context> context_;
  eprosima::fastdds::dds::TypeSupport type_;
  eprosima::fastdds::dds::Topic* topic_ = nullptr;
  eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
  eprosima::fastdds::dds::Subscriber* subscriber_ = nullptr;
  std::vector<eprosima::fastdds::dds::DataReader*> readers_;
  std::vector<eprosima::fastdds::dds::DataWriter*> writers_;
};

int matched_writers(eprosima::fastdds::dds::DataReader* reader) {
  eprosima::fastdds::dds::SubscriptionMatchedStatus status;
  reader->get_subscription_matched_status(status);
  // current_count is the number of writers matched at this moment. total_count would not do, since
  // it never falls when a writer leaves.
  return status.current_count;
}

// Our publisher writes the one encoding its context names, XCDR1 unless told: a reader
// of that encoding matches it, a reader of the other one does not.
TEST_F(DdsEndpoints, PublisherWritesTheEncodingOfItsContext) {
  using namespace eprosima::fastdds::dds;
  // `set` is what the context is told, with nullopt leaving it at its default; `written` is the
  // encoding the publisher must then use.
  struct Case {
    std::optional<DataRepresentationId_t> set;
    DataRepresentationId_t written;
  };
  const Case cases[] = {{std::nullopt, XCDR_DATA_REPRESENTATION},
                        {XCDR_DATA_REPRESENTATION, XCDR_DATA_REPRESENTATION},
                        {XCDR2_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION}};
  for (const Case& c : cases) {
    auto context = Context::create();
    ASSERT_TRUE(context);
    // The encoding belongs to the context, so each case creates its own and sets it before the
    // publisher exists.
    if (c.set) context->set_writer_representation(*c.set);
    // The first two cases expect the same encoding, and the suffix keeps their topics apart: with
    // XCDR1 as 0 and XCDR2 as 2, the names end in "written_0", "written_0_set" and
    // "written_2_set".
    const std::string topic = unique_topic("written_" + std::to_string(c.written) + (c.set ? "_set" : ""));
    OneEncodingEndpoints plain(context, topic);
    DataReader* same = plain.reader(c.written);
    DataReader* other =
        plain.reader(c.written == XCDR_DATA_REPRESENTATION ? XCDR2_DATA_REPRESENTATION : XCDR_DATA_REPRESENTATION);
    auto publisher = make_publisher<Talvex::PIDIMMSetRequestPubSubType>(context, topic);
    ASSERT_TRUE(publisher && same && other);
    EXPECT_TRUE(eventually([&] { return matched_writers(same) == 1; })) << c.written;
    // Both readers were known to the writer before it was created.
    std::this_thread::sleep_for(200ms);
    // A match that must not happen cannot be polled for. The match of `same` shows that discovery
    // has worked, and the pause before this line leaves time for a wrong one to appear.
    EXPECT_EQ(matched_writers(other), 0) << c.written;
  }
}

// Our subscriber matches writers of either encoding and reads what each writes.
TEST_F(DdsEndpoints, SubscriberReadsBothEncodings) {
  using namespace eprosima::fastdds::dds;
  const std::string topic = unique_topic("both_encodings");
  Received<Talvex::PIDIMMSetRequest> received;
  auto subscriber = create_dds_subscriber<Talvex::PIDIMMSetRequestPubSubType>(context_, topic, received.callback(),
                                                                             false, 5000);
  ASSERT_TRUE(subscriber);
  OneEncodingEndpoints plain(context_, topic);
  for (DataRepresentationId_t representation : {XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION}) {
    DataWriter* writer = plain.writer(representation);
    ASSERT_NE(writer, nullptr);
    PublicationMatchedStatus status;
    // Writing starts only once this writer has its reader, so the single sample sent below is not
    // lost.
    ASSERT_TRUE(eventually([&] { return writer->get_publication_matched_status(status) == RETCODE_OK &&
                                        status.current_count == 1; }))
        << representation;
    auto sample = talvex_samples::filled<Talvex::PIDIMMSetRequest>("gains_" + std::to_string(representation));
    // One subscriber serves both rounds, so the count starts at 0 and then at 1. Waiting for
    // exactly one more sample makes back() the sample just written.
    const size_t before = received.size();
    ASSERT_EQ(writer->write(&sample), RETCODE_OK);
    ASSERT_TRUE(eventually([&] { return received.size() == before + 1; }, 5s)) << representation;
    EXPECT_TRUE(talvex_samples::equal(received.messages().back(), sample)) << representation;
  }
}

// Exchanges with another process that builds its type support from Talvex.idl.
class DynamicPeer : public ::testing::Test {
 protected:
  std::unique_ptr<test_support::ChildProcess> start_peer(const std::string& type_name, const std::string& topic,
                                                         const std::vector<std::string>& mode) {
    // The peer takes its arguments by position: IDL file, type name, topic, then the mode with its
    // own arguments, as in "read" or "read XCDR2".
    std::vector<std::string> args = {std::string(BRIDGE_SOURCE_DIR) + "/Bridge/src/dds/Talvex.idl", type_name, topic};
    args.insert(args.end(), mode.begin(), mode.end());
    auto peer = std::make_unique<test_support::ChildProcess>(
        test_support::built_program("Bridge/tests/dynamic_peer"),
        test_support::ProcessOptions{args, {{"FASTDDS_BUILTIN_TRANSPORTS", "SHM"}}, "", true});
    // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
    // If the line does not come, the peer is still returned and the caller's later steps fail.
    EXPECT_TRUE(peer->wait_for_line("ready", 10s));
    return peer;
  }

  // Cuts the scope off: "Talvex::IMUStateResponse" becomes "IMUStateResponse". With no colon, npos
  // + 1 wraps to 0 and the whole name is returned.
  static std::string short_name(const std::string& type_name) { return type_name.substr(type_name.rfind(':') + 1); }

  static void stop_peer(test_support::ChildProcess& peer) {
    // The peer must handle the signal and end with status 0, so an unclean shutdown on its side
    // fails the test as well.
    peer.send_signal(SIGTERM);
    EXPECT_EQ(peer.wait_exit(10s), 0);
  }

  // Our publisher to a reading peer: samples are sent until the peer prints one.
  // With an encoding, we write it and the peer reads only that one.
  template <class T>
  void expect_peer_reads(const typename T::type& sample, const std::string& encoding = "") {
    // The encoding is part of the topic, so the XCDR2 run of a type does not meet the default run:
    // "IMUStateResponse" and "IMUStateResponseXCDR2" end the two names.
    const std::string topic = unique_topic(std::string("to_peer/") + short_name(T::type::type_name) + encoding);
    auto peer = start_peer(T::type::type_name, topic, encoding.empty() ? std::vector<std::string>{"read"}
                                                                       : std::vector<std::string>{"read", encoding});
    const auto create_context = [&encoding] {
      auto context = Context::create();
      if (context && !encoding.empty()) {
        // The lookup's result is used unchecked, so callers must pass a name it knows. The lambda
        // applies the encoding again on a retry, because a new context starts from the default.
        context->set_writer_representation(*orvek::dds::data_representation_by_name(encoding));
      }
      return context;
    };
    // Discovery over shared memory can stall; a second participant gets a fresh start.
    auto context = create_context();
    auto publisher = make_publisher<T>(context, topic, true, 10000);
    if (!publisher) {
      context.reset();
      context = create_context();
      publisher = make_publisher<T>(context, topic, true, 10000);
    }
    ASSERT_TRUE(publisher);

    const std::string expected = "sample " + talvex_samples::to_text(sample);
    bool seen = false;
    // Up to 50 tries of 200 ms make about 10 s. Sending is repeated because a match seen on our
    // side does not mean that the peer is ready to receive.
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
      ASSERT_TRUE(publisher->publish_message(sample));
      seen = peer->wait_for_line("sample ", 200ms);
    }
    ASSERT_TRUE(seen);
    // Repeated sending can make the peer print several samples, and each must be right. rfind with
    // position 0 tests for the prefix alone, which skips other output such as "ready".
    for (const std::string& line : peer->lines()) {
      if (line.rfind("sample ", 0) == 0) {
        EXPECT_EQ(line, expected);
      }
    }

    stop_peer(*peer);
    EXPECT_TRUE(eventually([&] { return !publisher->matched(); }, 10s)) << "the peer has gone";
  }

  // A writing peer to our subscriber.
  // With an encoding, the peer writes that one.
  template <class T>
  void expect_we_read(const typename T::type& sample, const std::string& encoding = "") {
    using Message = typename T::type;
    const std::string topic = unique_topic(std::string("from_peer/") + short_name(Message::type_name) + encoding);
    // The sample reaches the peer as text and comes back over the bus, so the comparison below
    // covers the peer's parsing of that text as well as the encoding.
    std::vector<std::string> mode = {"write", talvex_samples::to_text(sample)};
    if (!encoding.empty()) mode.push_back(encoding);
    auto peer = start_peer(Message::type_name, topic, mode);
    Received<Message> received;
    auto context = Context::create();
    auto subscriber = create_dds_subscriber<T>(context, topic, received.callback(), true, 10000);
    if (!subscriber) {
      context.reset();
      context = Context::create();
      subscriber = create_dds_subscriber<T>(context, topic, received.callback(), true, 10000);
    }
    ASSERT_TRUE(subscriber);

    // The number of samples is left open: one is enough, but each one received must equal the
    // sample asked for.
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
  // 1.5, -2 and 0.25 are exact in binary, so turning them into text and back cannot change them.
  request.position = 1.5f;
  request.velocity_ff = -2.0f;
  request.current_ff = 0.25f;
  return request;
}

Talvex::IMUStateResponse imu_response() {
  auto response = talvex_samples::filled<Talvex::IMUStateResponse>("imu");
  // Values picked to show a loss of width: the timestamp is odd and far above 2^53, so a double
  // could not hold it, and 4000000001 exceeds the signed 32-bit maximum of 2147483647.
  response.timestamp = 1700000000123456789ull;
  response.status = "OK";
  response.system_time_ms = 4000000001u;
  response.quaternion_w = 0.70710677f;
  return response;
}

TEST_F(DynamicPeer, ReadsOurPositionControlRequests) {
  expect_peer_reads<Talvex::PositionControlRequestPubSubType>(position_request("joint_3"));
}

TEST_F(DynamicPeer, ReadsOurIMUStateResponses) {
  expect_peer_reads<Talvex::IMUStateResponsePubSubType>(imu_response());
}

TEST_F(DynamicPeer, WritesPositionControlRequestsWeRead) {
  // The 1000-character target also has to pass through the peer's command line before it is
  // written to the bus.
  expect_we_read<Talvex::PositionControlRequestPubSubType>(position_request(std::string(1000, 'j')));
}

TEST_F(DynamicPeer, WritesIMUStateResponsesWeRead) {
  expect_we_read<Talvex::IMUStateResponsePubSubType>(imu_response());
}

// XCDR2 both ways, against the peer's own type support.
TEST_F(DynamicPeer, ReadsOurXcdr2IMUStateResponses) {
  // XCDR1 aligns 8-byte values to 8 bytes and XCDR2 to 4, so a message with a 64-bit timestamp can
  // be laid out differently in the two, and a reader assuming the wrong one would misread it.
  expect_peer_reads<Talvex::IMUStateResponsePubSubType>(imu_response(), "XCDR2");
}

// Only the peer is told the encoding. Our subscriber is created as in the default run and must
// accept XCDR2 without being configured for it.
TEST_F(DynamicPeer, WritesXcdr2PositionControlRequestsWeRead) {
  expect_we_read<Talvex::PositionControlRequestPubSubType>(position_request(std::string(1000, 'j')), "XCDR2");
}

}  // namespace
