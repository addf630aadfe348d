#pragma once
// A control program's side of one worker's topic pair, for benchmarks: publishes
// requests on <topic>/request and logs every response of <topic>/response as it
// arrives, keeping it whole, with the time it arrived, only when asked to. Its reader
// keeps a deep history, so that it counts every response the bridge published; with
// `with_newest_only_reader` a second reader with the system's own quality of service
// (keep last 1) counts what such a reader receives.

#include "bus.h"
#include "response_log.h"

#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

template <class RequestPubSubType, class ResponsePubSubType>
class BusProbe : public ResponseLog, public BusEndpoint {
 public:
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;

  struct Kept {
    std::chrono::steady_clock::time_point arrived;
    Response response;
  };

  // Unread samples the counting reader can hold: far more than arrive between two of
  // its callbacks.
  static constexpr int kHistoryDepth = 4096;

  BusProbe(std::shared_ptr<orvek::dds::Context> context, const std::string& topic,
           bool with_newest_only_reader = false)
      : publisher_(std::make_shared<orvek::dds::PublisherInstance<RequestPubSubType>>()) {
    publisher_->initialize(context, topic + "/request", false, 0);
    auto subscriber = std::make_shared<orvek::dds::SubscriberInstance<ResponsePubSubType>>();
    subscriber->keep_unread_samples(kHistoryDepth);
    const auto callback = [this](const Response& response) {
      arrived(response.source, response.timestamp, response.status == "OK");
      keep(response);
    };
    if (subscriber->initialize(context, topic + "/response", callback, false, 0)) subscriber_ = subscriber;
    if (with_newest_only_reader) {
      newest_only_subscriber_ = orvek::dds::create_dds_subscriber<ResponsePubSubType>(
          context, topic + "/response",
          [this](const Response& response) {
            newest_only_.arrived(response.source, response.timestamp, response.status == "OK");
          },
          false, 0);
    }
  }

  ~BusProbe() override {
    // The subscribers' callbacks use this object.
    subscriber_.reset();
    newest_only_subscriber_.reset();
  }

  // What the keep-last-1 reader counted; nullptr without one.
  ResponseLog* newest_only() { return newest_only_subscriber_ ? &newest_only_ : nullptr; }

  bool wait_matched(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (publisher_->matched() && subscriber_ && subscriber_->matched() &&
          (!newest_only_subscriber_ || newest_only_subscriber_->matched())) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool publish(const Request& request) { return publisher_->publish_message(request); }

  // Microseconds from publishing the request to the arrival of its answer; negative
  // when none came within the time-out.
  double round_trip(const Request& request, std::chrono::milliseconds timeout) {
    await(request.target);
    if (!publisher_->publish_message(request)) return -1.0;
    return wait_answer(timeout);
  }

  // From now on every response is also kept whole, for figures drawn from its
  // members; what was kept before is dropped.
  void start_keeping() {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    kept_.clear();
    keeping_ = true;
  }

  std::vector<Kept> kept() const {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    return kept_;
  }

 private:
  // A log fed by the second reader.
  class Log : public ResponseLog {
   public:
    using ResponseLog::arrived;
  };

  void keep(const Response& response) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(kept_mutex_);
    if (keeping_) kept_.push_back({now, response});
  }

  mutable std::mutex kept_mutex_;
  bool keeping_ = false;
  std::vector<Kept> kept_;
  std::shared_ptr<orvek::dds::PublisherInstance<RequestPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> subscriber_;
  Log newest_only_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> newest_only_subscriber_;
};

}  // namespace bench
