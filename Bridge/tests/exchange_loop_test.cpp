// The exchange loop against scripted UDP peers on 127.0.4.1 to 127.0.4.40: real motor
// devices with their own clients, the loop on a thread of its own, bus requests put in
// by the test as a worker's subscriber would. What happened when is read from the order
// of events, not from the clock.

#include "devices/udp_device.h"
#include "engine/exchange_loop.h"
#include "list_recorder.h"
#include "patient_device.h"
#include "recording/recorder.h"
#include "udp_peer.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::Datagram;
using test_support::in_background;
using test_support::kPatientTimeout;
using test_support::ListRecorder;
using test_support::LoopbackPeer;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kJsonPort = 2333;

// What the loop handed back, with the time it did, and the bus requests it takes.
class Results : public ExchangeLoop::Handler {
 public:
  struct Reply {
    size_t device;
    ExchangeLoop::Purpose purpose;
    std::string text;
    Clock::time_point at;
  };

  std::optional<std::string> take_request(size_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& waiting = requests_[index];
    if (waiting.empty()) return std::nullopt;
    std::string request = waiting.front();
    waiting.pop_front();
    return request;
  }
  void take_reply(size_t index, ExchangeLoop::Purpose purpose, const DeviceReply& reply) override {
    if (before_reply) before_reply(index, reply.bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back({index, purpose, reply.bytes, Clock::now()});
    cv_.notify_all();
  }
  void hand_over(size_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handed_over_[index];
    cv_.notify_all();
  }

  // A bus request for device `index`, as a subscriber leaves it for the loop.
  void add_request(size_t index, const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[index].push_back(request);
  }

  // Waits (at most ten seconds) until `done` holds for what came so far.
  bool wait(const std::function<bool(const std::vector<Reply>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return done(replies_); });
  }
  std::vector<Reply> replies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  // Runs on the loop's thread before each reply is kept: a slow worker, or a witness.
  std::function<void(size_t, const std::string&)> before_reply;

  long handed_over(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_over_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Reply> replies_;
  std::map<size_t, std::deque<std::string>> requests_;
  std::map<size_t, long> handed_over_;
};

using Replies = std::vector<Results::Reply>;

size_t count(Replies::const_iterator from, Replies::const_iterator to, size_t device, bool answered) {
  return static_cast<size_t>(std::count_if(
      from, to, [&](const Results::Reply& reply) { return reply.device == device && reply.text.empty() != answered; }));
}

size_t count(const Replies& replies, size_t device, bool answered) {
  return count(replies.begin(), replies.end(), device, answered);
}

// The first thing handed back for `device`.
Replies::const_iterator first_of(const Replies& replies, size_t device) {
  return std::find_if(replies.begin(), replies.end(), [device](const Results::Reply& r) { return r.device == device; });
}

// A peer that answers every request with "<payload>!" until it is destroyed; a held
// one answers nothing until release().
class AnsweringPeer {
 public:
  explicit AnsweringPeer(const std::string& ip, bool held = false, unsigned short port = kJsonPort)
      : peer_(ip, port), held_(held) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto request = peer_.receive(20ms);
        if (!request) continue;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!first_request_at_) first_request_at_ = Clock::now();
        cv_.wait(lock, [this] { return !held_ || stop_; });
        peer_.send_to(request->from, request->payload + "!");
        ++answered_;
        cv_.notify_all();
      }
    });
  }
  ~AnsweringPeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool bound() const { return peer_.bound(); }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  long answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  // Waits (at most ten seconds) until an answer has gone out; when the first request came.
  std::optional<Clock::time_point> wait_first_answer() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, 10s, [this] { return answered_ > 0; })) return std::nullopt;
    return first_request_at_;
  }

 private:
  LoopbackPeer peer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_;
  std::atomic<bool> stop_{false};
  long answered_ = 0;
  std::optional<Clock::time_point> first_request_at_;
  std::thread thread_;
};

// A worker's loop, and what it needs: its devices, their recorder and the handler.
class Loop {
 public:
  ~Loop() { stop(); }

  std::shared_ptr<UDPSendRecvDeviceInstance> add_device(const std::string& name, const std::string& ip,
                                                        const std::string& poll = "poll",
                                                        UDPProtocol protocol = UDPProtocol::Json,
                                                        std::chrono::microseconds timeout = kPatientTimeout) {
    Json::Value entry;
    entry["type"] = "MotorV2";
    entry["ip"] = ip;
    entry["protocol_json_port"] = kJsonPort;
    entry["protocol_fastbinary_port"] = 2335;
    auto device = test_support::create_udp_device(name, entry, timeout);
    EXPECT_TRUE(device);
    if (!device) return device;
    device->set_recorder(recorder);
    return add(device, poll, protocol);
  }
  // A device of another loop's, shared as workers share the devices.
  std::shared_ptr<UDPSendRecvDeviceInstance> add(std::shared_ptr<UDPSendRecvDeviceInstance> device,
                                                 const std::string& poll = "",
                                                 UDPProtocol protocol = UDPProtocol::Json) {
    EXPECT_TRUE(exchanges.add(*device, protocol));
    if (!poll.empty()) exchanges.poll(devices.size(), poll);
    devices.push_back(device);
    return device;
  }

  void request(size_t index, const std::string& request) {
    results.add_request(index, request);
    exchanges.request_waiting(index);
  }

  void start(std::optional<std::chrono::microseconds> period) {
    thread_ = std::thread([this, period] { exchanges.run(period, stop_, results); });
  }

  void stop() {
    stop_ = true;
    exchanges.wake();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<ListRecorder> recorder = std::make_shared<ListRecorder>();
  ExchangeLoop exchanges;
  Results results;
  std::vector<std::shared_ptr<UDPSendRecvDeviceInstance>> devices;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ExchangeLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<UDPSendRecvDeviceInstance> add_device(const std::string& name, const std::string& ip,
                                                        const std::string& request = "poll",
                                                        UDPProtocol protocol = UDPProtocol::Json,
                                                        std::chrono::microseconds timeout = kPatientTimeout) {
    return loop_.add_device(name, ip, request, protocol, timeout);
  }
  void start(std::chrono::microseconds period) { loop_.start(period); }
  void stop() { loop_.stop(); }

  Loop loop_;
  Results& results_ = loop_.results;
  std::shared_ptr<ListRecorder>& recorder_ = loop_.recorder;
};

TEST_F(ExchangeLoopTest, EveryRoundAsksEveryDeviceAndHandsBackEachReply) {
  AnsweringPeer one("127.0.4.1");
  AnsweringPeer two("127.0.4.2");
  ASSERT_TRUE(one.bound() && two.bound());
  add_device("Joint_1", "127.0.4.1", "first");
  add_device("Joint_2", "127.0.4.2", "second");
  start(2000us);
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 0, true) >= 10 && count(r, 1, true) >= 10; }));
  stop();
  for (const auto& reply : results_.replies()) {
    EXPECT_EQ(reply.text, reply.device == 0 ? "first!" : "second!");
  }
  EXPECT_EQ(results_.handed_over(0) + results_.handed_over(1), 0);
  // Each device's traffic recorded in exchange order: request, then its reply.
  std::map<std::string, std::vector<std::string>> tags;
  for (const auto& [tag, payload] : recorder_->items()) {
    const std::string device = tag.substr(0, tag.find('@'));
    tags[device].push_back(tag.substr(tag.find('@')));
    EXPECT_EQ(payload, (device == "Joint_1" ? "first" : "second") + std::string(tag.find("@reponse") != std::string::npos ? "!" : ""));
  }
  for (const auto& [device, sequence] : tags) {
    for (size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], i % 2 == 0 ? "@request" : "@reponse") << device;
  }
}

// A FastBinary poll and its reply are recorded as binary, whatever their bytes.
TEST_F(ExchangeLoopTest, FastBinaryPollsAreRecordedAsBinary) {
  AnsweringPeer peer("127.0.4.3", false, 2335);
  ASSERT_TRUE(peer.bound());
  add_device("Joint_3", "127.0.4.3", "\x1a", UDPProtocol::FastBinary);
  start(2000us);
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 0, true) >= 3; }));
  stop();
  const auto forms = recorder_->forms();
  ASSERT_GE(forms.size(), 6u);
  for (const PayloadForm form : forms) EXPECT_EQ(form, PayloadForm::Binary);
}

// One device never answers: while its first poll waits, the other is asked and
// answered round after round.
TEST_F(ExchangeLoopTest, ASilentDeviceDelaysNoOther) {
  LoopbackPeer silent("127.0.4.3", kJsonPort);
  AnsweringPeer answering("127.0.4.4");
  ASSERT_TRUE(silent.bound() && answering.bound());
  add_device("Joint_1", "127.0.4.3");
  add_device("Joint_2", "127.0.4.4");
  testing::internal::CaptureStdout();
  start(1000us);
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 0, false) >= 1; }));
  stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Waiting for the devices in turn, or for every device before the next round, would
  // answer the other at most once before the silent one's time-out.
  const auto replies = results_.replies();
  EXPECT_GE(count(replies.begin(), first_of(replies, 0), 1, true), 2u);
  EXPECT_EQ(count(replies, 0, true), 0u);
  EXPECT_EQ(printed.rfind("No response message from UDP. request = poll, name = Joint_1, config = ", 0), 0u) << printed;
  EXPECT_NE(printed.find(", nbytes = -1\n"), std::string::npos) << printed;
}

// A reply that comes after its poll timed out answers no later poll, nor does a
// datagram from another address. The timely reply comes to the client's new socket and
// is taken as it arrives, not at its deadline: meanwhile the other device, answered
// as fast as it is asked, gets no more answers than the events under way allow.
TEST_F(ExchangeLoopTest, OnlyTheTimelyReplyOfThePeerAnswers) {
  LoopbackPeer peer("127.0.4.5", kJsonPort);
  LoopbackPeer stranger("127.0.4.6", 0);
  AnsweringPeer other("127.0.4.9");
  ASSERT_TRUE(peer.bound() && stranger.bound() && other.bound());
  add_device("Joint_1", "127.0.4.5");
  add_device("Joint_2", "127.0.4.9");
  std::atomic<long> other_answers_at_fresh{-1};
  results_.before_reply = [&](size_t index, const std::string& reply) {
    if (index == 0 && reply == "fresh") other_answers_at_fresh = other.answered();
  };
  testing::internal::CaptureStdout();
  start(1000us);
  const auto first = peer.receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 0, false) >= 1; }));
  // The time-out is never cut short: it runs from the send, which follows the record.
  const auto recorded = recorder_->first_pushed("Joint_1@request");
  ASSERT_TRUE(recorded);
  const auto replies = results_.replies();
  EXPECT_GE(first_of(replies, 0)->at - *recorded, kPatientTimeout);
  peer.send_to(first->from, "late");
  const auto second = peer.receive();
  ASSERT_TRUE(second);
  EXPECT_NE(second->from.sin_port, first->from.sin_port);
  stranger.send_to(second->from, "forged");
  peer.send_to(first->from, "late again");
  peer.send_to(second->from, "fresh");
  const long other_answers_at_send = other.answered();
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 0, true) >= 1; }));
  stop();
  testing::internal::GetCapturedStdout();
  for (const auto& reply : results_.replies()) {
    if (reply.device == 0 && !reply.text.empty()) {
      EXPECT_EQ(reply.text, "fresh");
    }
  }
  EXPECT_EQ(count(results_.replies(), 0, true), 1u);
  // Taken at its deadline, the reply would leave the other device hundreds of answers.
  ASSERT_GE(other_answers_at_fresh, 0);
  EXPECT_LE(other_answers_at_fresh - other_answers_at_send, 3);
}

// While a blocking exchange holds the client, the poll waits for it and nothing else
// reaches the device.
TEST_F(ExchangeLoopTest, APollNeverOverlapsAnotherExchangeOfTheClient) {
  LoopbackPeer peer("127.0.4.7", kJsonPort);
  ASSERT_TRUE(peer.bound());
  const auto device = add_device("Joint_1", "127.0.4.7");
  start(1000us);
  // A few rounds first, answered.
  for (int i = 0; i < 3; ++i) {
    const auto poll = peer.receive();
    ASSERT_TRUE(poll);
    peer.send_to(poll->from, "polled");
  }
  // Blocking exchanges, each answered after 5 ms, within its time-out: nothing may
  // reach the device in between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto bus = in_background([&] { return device->sendrecv("bus", UDPProtocol::Json); });
    std::optional<Datagram> request;
    for (int i = 0; i < 50 && !(request && request->payload == "bus"); ++i) {
      request = peer.receive();
      ASSERT_TRUE(request);
      if (request->payload != "bus") peer.send_to(request->from, "polled");
    }
    ASSERT_EQ(request->payload, "bus");
    EXPECT_FALSE(peer.receive(5ms)) << "sent while the bus request waited for its reply";
    peer.send_to(request->from, "bus reply");
    EXPECT_EQ(bus.get(), "bus reply");
  }
  // The polls go on after them.
  const auto poll = peer.receive();
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->payload, "poll");
  stop();
}

// Bus requests go out as they come, each answered on its own; one that comes while a
// poll is in progress goes next, before the poll of a round that fell due meanwhile.
TEST_F(ExchangeLoopTest, BusRequestsGoOutAsTheyComeAndBeforeThePolls) {
  LoopbackPeer peer("127.0.4.33", kJsonPort);
  ASSERT_TRUE(peer.bound());
  add_device("Joint_1", "127.0.4.33");
  start(1000us);
  const auto poll = peer.receive();
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->payload, "poll");
  loop_.request(0, "set");
  // Rounds fall due while the poll is unanswered.
  std::this_thread::sleep_for(3ms);
  peer.send_to(poll->from, "polled");
  const auto next = peer.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, "set");
  peer.send_to(next->from, "set!");
  ASSERT_TRUE(results_.wait([](const auto& r) {
    return std::any_of(r.begin(), r.end(), [](const auto& reply) { return reply.text == "set!"; });
  }));
  const auto after = peer.receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "poll");
  stop();
  for (const auto& reply : results_.replies()) {
    const auto expected = reply.text == "set!" ? ExchangeLoop::Purpose::Request : ExchangeLoop::Purpose::Poll;
    EXPECT_EQ(reply.purpose, expected) << reply.text;
  }
}

// Two workers' loops share a device's client: the one that finds it held waits
// without blocking and is given it when it is freed, a bus request before a poll, so
// that the device never has two requests at once.
TEST_F(ExchangeLoopTest, LoopsThatShareAClientTakeTurns) {
  LoopbackPeer peer("127.0.4.34", kJsonPort);
  ASSERT_TRUE(peer.bound());
  const auto device = add_device("Joint_1", "127.0.4.34");
  Loop other;
  other.add(device);
  start(1000us);
  other.start(std::nullopt);
  int sets = 0;
  // Ten set-points among thirty exchanges; a set-point asked for late may come a few
  // polls after its loop woke up to claim the client.
  for (int i = 0; i < 60 && (i < 30 || sets < 10); ++i) {
    if (i < 30 && i % 3 == 0) other.request(0, "set " + std::to_string(i));
    const auto request = peer.receive();
    ASSERT_TRUE(request);
    // Held for a while: nothing else may come meanwhile.
    EXPECT_FALSE(peer.receive(2ms)) << "a second request while " << request->payload << " waited";
    if (request->payload.rfind("set", 0) == 0) ++sets;
    peer.send_to(request->from, request->payload + "!");
  }
  other.stop();
  stop();
  EXPECT_EQ(sets, 10);
  const auto answered = other.results.replies();
  EXPECT_EQ(answered.size(), 10u);
  for (const auto& reply : answered) EXPECT_EQ(reply.text.rfind("set ", 0), 0u) << reply.text;
}

// A stop waits for the exchange in progress to end, and leaves the client free.
TEST_F(ExchangeLoopTest, StopEndsTheExchangeInProgressFirst) {
  LoopbackPeer peer("127.0.4.8", kJsonPort);
  ASSERT_TRUE(peer.bound());
  const auto device = add_device("Joint_1", "127.0.4.8");
  testing::internal::CaptureStdout();
  start(1000000us);
  const auto poll = peer.receive();
  ASSERT_TRUE(poll);
  stop();
  testing::internal::GetCapturedStdout();
  const auto replies = results_.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "");
  auto bus = in_background([&] { return device->sendrecv("bus", UDPProtocol::Json); });
  const auto request = peer.receive();
  ASSERT_TRUE(request);
  peer.send_to(request->from, "free");
  EXPECT_EQ(bus.get(), "free");
}

// The worker once holds the loop's thread past the other device's deadline, while
// that device's reply is already there: the reply answers, and the poll that follows
// at once for the rounds missed meanwhile is not timed out with it.
TEST_F(ExchangeLoopTest, AReplySeenOnlyAtItsDeadlineEndsOnlyItsOwnExchange) {
  AnsweringPeer slow_worker_device("127.0.4.31");
  AnsweringPeer other("127.0.4.32", true);
  ASSERT_TRUE(slow_worker_device.bound() && other.bound());
  add_device("Joint_1", "127.0.4.31");
  add_device("Joint_2", "127.0.4.32");
  std::atomic<bool> stalled{false};
  results_.before_reply = [&](size_t index, const std::string&) {
    // The first round asked both devices before any reply was read, and Joint_2's
    // exchange waits for its held peer: its reply comes now, and is left until after
    // its deadline, which is at most the time-out after its request arrived.
    if (index != 0 || stalled.exchange(true)) return;
    other.release();
    if (const auto requested = other.wait_first_answer()) std::this_thread::sleep_until(*requested + kPatientTimeout);
  };
  testing::internal::CaptureStdout();
  start(1000us);
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 1, true) >= 20; }));
  stop();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stalled);
  EXPECT_EQ(count(results_.replies(), 1, false), 0u) << printed;
}

// From now on this process gets ENOSYS for epoll_pwait2, as on kernels before 5.11.
bool forbid_epoll_pwait2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_pwait2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Without epoll_pwait2 the loop waits through its timer, and replies are still taken
// as they arrive, not at their exchange's deadline: the answering device is answered
// again and again before the first poll of a silent one with a shorter time-out ends.
TEST_F(ExchangeLoopTest, WithoutEpollPwait2RepliesAreTakenAsTheyArrive) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the system-call filter is written for x86-64";
#endif
  ASSERT_TRUE(forbid_epoll_pwait2()) << strerror(errno);
  AnsweringPeer peer("127.0.4.30");
  LoopbackPeer silent("127.0.4.33", kJsonPort);
  ASSERT_TRUE(peer.bound() && silent.bound());
  add_device("Joint_1", "127.0.4.30");
  add_device("Joint_2", "127.0.4.33", "poll", UDPProtocol::Json, kPatientTimeout / 2);
  testing::internal::CaptureStdout();
  start(1000us);
  ASSERT_TRUE(results_.wait([](const auto& r) { return count(r, 1, false) >= 1; }));
  stop();
  testing::internal::GetCapturedStdout();
  const auto replies = results_.replies();
  EXPECT_GE(count(replies.begin(), first_of(replies, 1), 0, true), 2u);
  EXPECT_EQ(count(replies, 0, false), 0u);
}

}  // namespace
