#pragma once
// A control program's side of one worker's topic pair: publishes requests on
// <topic>/request and collects what arrives on <topic>/response.

#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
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
      // A null subscriber_ counts as not matched, so it shows up as a time-out instead of a crash.
      if (publisher_->matched() && subscriber_ && subscriber_->matched()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool publish(const Request& request) { return publisher_->publish_message(request); }

  // count is the total since the last clear(), not the number of new arrivals; responses that came
  // before the call count as well.
  bool wait_for_responses(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return responses_.size() >= count; });
  }

  // Waits until `done(responses)` holds for the responses so far; false on time-out.
  template <class Done>
  bool wait_until(Done done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(static_cast<const std::vector<Response>&>(responses_)); });
  }

  // Waits until `count` responses from `source` have come; false on time-out.
  bool wait_for_responses_from(const std::string& source, size_t count, std::chrono::milliseconds timeout) {
    return wait_until([&](const std::vector<Response>&) { return count_from_locked(source) >= count; }, timeout);
  }

  size_t count_from(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_from_locked(source);
  }

  // Returns a copy, so the caller can go through it while the callback keeps adding.
  std::vector<Response> responses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }

  // A response still on its way is not stopped and lands in the emptied list.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_.clear();
  }

 private:
  static constexpr int kHistoryDepth = 1024;

  size_t count_from_locked(const std::string& source) const {
    size_t count = 0;
    for (const Response& response : responses_) count += response.source == source ? 1 : 0;
    return count;
  }

  std::shared_ptr<orvek::dds::PublisherInstance<RequestPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> subscriber_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Response> responses_;
};

// Bus clients under `prefix`, made on a new participant (kept in `context`) and matched
// with the bridge's endpoints: `each_client(make)` calls make(client, topic) for every
// std::unique_ptr<BusClient<...>> to fill. Shared-memory discovery now and then stalls
// for a new participant, so a second participant gets one more try.
template <class EachClient>
bool connect_clients(std::shared_ptr<orvek::dds::Context>& context, const std::string& prefix,
                     EachClient each_client) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    each_client([](auto& client, const std::string&) { client.reset(); });
    context = orvek::dds::Context::create();
    if (!context) return false;
    each_client([&](auto& client, const std::string& topic) {
      using Client = typename std::decay_t<decltype(client)>::element_type;
      client = std::make_unique<Client>(context, prefix + topic);
    });
    bool matched = true;
    each_client([&matched](auto& client, const std::string& topic) {
      if (matched && !client->wait_matched()) {
        matched = false;
        std::cout << "not matched on " << topic << "\n";
      }
    });
    if (matched) return true;
  }
  return false;
}

}  // namespace test_support
