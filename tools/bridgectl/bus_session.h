#pragma once
// The client side of one worker's topic pair on the process's participant: an
// optional writer on <topic>/request and a reader on <topic>/response that collects
// every response with its local arrival time. The reader keeps a deep history, so that
// responses of many devices arriving together are all seen, not only the newest.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/security_files.h"
#include "dds/subscriber_instance.h"
#include "stop_signal.h"

namespace bridgectl {

template <class Response>
struct Arrival {
  Response response;
  std::chrono::steady_clock::time_point received;
  std::uint64_t received_wall_ns;  // wall clock, comparable with response timestamps
};

template <class RequestPubSubType, class ResponsePubSubType>
class BusSession {
 public:
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;
  using Clock = std::chrono::steady_clock;

  // Unread responses the reader can hold: far more than arrive between two of its callbacks.
  static constexpr int kHistoryDepth = 4096;

  BusSession(std::shared_ptr<orvek::dds::Context> context, const std::string& topic, bool with_request_writer) {
    if (with_request_writer) {
      auto publisher = std::make_shared<orvek::dds::PublisherInstance<RequestPubSubType>>();
      publisher->leave_writer_refusal_to_caller();
      if (publisher->initialize(context, topic + "/request", false, 0)) {
        publisher_ = publisher;
      } else {
        request_writer_denied_ =
            publisher->writer_refused() && context->participant() != nullptr &&
            orvek::dds::access_control_in_force(context->participant()->get_qos().properties());
      }
    }
    auto subscriber = std::make_shared<orvek::dds::SubscriberInstance<ResponsePubSubType>>();
    subscriber->keep_unread_samples(kHistoryDepth);
    if (subscriber->initialize(context, topic + "/response", [this](const Response& response) { collect(response); },
                               false, 0)) {
      subscriber_ = subscriber;
    }
    ok_ = subscriber_ && (publisher_ || !with_request_writer);
  }

  ~BusSession() {
    // The reader's callback uses this object.
    subscriber_.reset();
  }

  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  bool ok() const { return ok_; }
  // The request writer was refused by access control: this participant's permissions
  // do not grant it the request topic.
  bool request_writer_denied() const { return request_writer_denied_; }
  bool request_matched() const { return publisher_ && publisher_->matched(); }
  bool response_matched() const { return subscriber_ && subscriber_->matched(); }

  bool publish(const Request& request) { return publisher_ && publisher_->publish_message(request); }

  // What arrived since the last call, waiting until something has, `deadline` passes
  // or a stop signal comes.
  std::vector<Arrival<Response>> take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A signal cannot notify the condition variable, so the wait looks at it now and then.
    while (arrivals_.empty() && !stop_requested() && Clock::now() < deadline) {
      cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
    std::vector<Arrival<Response>> taken(arrivals_.begin(), arrivals_.end());
    arrivals_.clear();
    return taken;
  }

  // Waits until both endpoints see their peers, or `deadline` or a stop signal.
  bool wait_matched(Clock::time_point deadline) {
    return wait_until([this] { return request_matched() && response_matched(); }, deadline);
  }

  // Waits until the response reader sees a writer, or `deadline` or a stop signal.
  bool wait_response_matched(Clock::time_point deadline) {
    return wait_until([this] { return response_matched(); }, deadline);
  }

 private:
  template <class Condition>
  static bool wait_until(Condition condition, Clock::time_point deadline) {
    // Discovery has no event to wait on here, so the wait looks now and then.
    while (!condition()) {
      if (stop_requested() || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void collect(const Response& response) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back(
        {response, Clock::now(),
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count())});
    cv_.notify_one();
  }

  std::shared_ptr<orvek::dds::PublisherInstance<RequestPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> subscriber_;
  bool ok_ = false;
  bool request_writer_denied_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Arrival<Response>> arrivals_;
};

}  // namespace bridgectl
