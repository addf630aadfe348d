#pragma once
// A control program's side of one worker's topic pair: publishes requests on
// <topic>/request and collects what arrives on <topic>/response.

#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

template <class RequestPubSubType, class ResponsePubSubType>
class BusClient {
 public:
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;

  // The response reader keeps every sample it has not handed over yet: a test sees
  // every response, however fast they come.
  BusClient(std::shared_ptr<orvek::dds::Context> context, const std::string& topic)
      : publisher_(std::make_shared<orvek::dds::PublisherInstance<RequestPubSubType>>()) {
    publisher_->initialize(context, topic + "/request", false, 0);
    subscriber_ = orvek::dds::create_dds_subscriber<ResponsePubSubType>(
        context, topic + "/response",
        [this](const Response& response) {
          std::lock_guard<std::mutex> lock(mutex_);
          responses_.push_back(response);
          cv_.notify_all();
        },
        false, 0, kHistoryDepth);
  }

  ~BusClient() {
    // The subscriber's callback uses this object's members.
    subscriber_.reset();
  }

  // Both sides of the pair see the worker's endpoints.
  bool wait_matched(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (publisher_->matched() && subscriber_ && subscriber_->matched()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool publish(const Request& request) { return publisher_->publish_message(request); }

  bool wait_for_responses(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return responses_.size() >= count; });
  }

  std::vector<Response> responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.clear();
  }

 private:
  static constexpr int kHistoryDepth = 1024;

  std::shared_ptr<orvek::dds::PublisherInstance<RequestPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> subscriber_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Response> responses_;
};

}  // namespace test_support
