#pragma once
// A control program's side of one worker's topic pair, for benchmarks: publishes
// requests on <topic>/request and logs every response of <topic>/response as it
// arrives, without keeping it.

#include "response_log.h"

#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace bench {

template <class RequestPubSubType, class ResponsePubSubType>
class BusProbe : public ResponseLog {
 public:
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;

  BusProbe(std::shared_ptr<orvek::dds::Context> context, const std::string& topic)
      : publisher_(std::make_shared<orvek::dds::PublisherInstance<RequestPubSubType>>()) {
    publisher_->initialize(context, topic + "/request", false, 0);
    subscriber_ = orvek::dds::create_dds_subscriber<ResponsePubSubType>(
        context, topic + "/response",
        [this](const Response& response) { arrived(response.source, response.timestamp, response.status == "OK"); },
        false, 0);
  }

  ~BusProbe() {
    // The subscriber's callback uses this object.
    subscriber_.reset();
  }

  bool wait_matched(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (publisher_->matched() && subscriber_ && subscriber_->matched()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Microseconds from publishing the request to the arrival of its answer; negative
  // when none came within the time-out.
  double round_trip(const Request& request, std::chrono::milliseconds timeout) {
    await(request.target);
    if (!publisher_->publish_message(request)) return -1.0;
    return wait_answer(timeout);
  }

 private:
  std::shared_ptr<orvek::dds::PublisherInstance<RequestPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> subscriber_;
};

}  // namespace bench
