#pragma once
// A control program's side of one worker's topic pair, for benchmarks: publishes
// requests on <topic>/request and logs every response of <topic>/response as it
// arrives, keeping it whole only when asked to. Its reader keeps a deep history, so
// that it counts every response the bridge published; with `with_newest_only_reader`
// a second reader with the system's own quality of service (keep last 1) counts what
// such a reader receives.

#include "response_log.h"
#include "rig.h"

#include "dds/context.h"
#include "dds/publisher_instance.h"
#include "dds/subscriber_instance.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

template <class RequestPubSubType, class ResponsePubSubType>
class BusProbe : public ResponseLog {
 public:
  using Request = typename RequestPubSubType::type;
  using Response = typename ResponsePubSubType::type;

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

  ~BusProbe() {
    // The subscribers' callbacks use this object.
    subscriber_.reset();
    newest_only_subscriber_.reset();
  }

  // What the keep-last-1 reader counted; nullptr without one.
  ResponseLog* newest_only() { return newest_only_subscriber_ ? &newest_only_ : nullptr; }

  bool wait_matched(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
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

  std::vector<Response> kept() const {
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
    std::lock_guard<std::mutex> lock(kept_mutex_);
    if (keeping_) kept_.push_back(response);
  }

  mutable std::mutex kept_mutex_;
  bool keeping_ = false;
  std::vector<Response> kept_;
  std::shared_ptr<orvek::dds::PublisherInstance<RequestPubSubType>> publisher_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> subscriber_;
  Log newest_only_;
  std::shared_ptr<orvek::dds::SubscriberInstance<ResponsePubSubType>> newest_only_subscriber_;
};

// Probes on one participant of this process. With discovery in shared memory a match
// was seen to stall now and then while participants come and go; a wait that times out
// starts over with a fresh participant.
template <class Probe>
class Bus {
 public:
  // The probes write requests in `request_representation`; with `with_newest_only_reader`
  // each also counts what a keep-last-1 reader receives.
  explicit Bus(std::vector<std::string> topics,
               eprosima::fastdds::dds::DataRepresentationId_t request_representation =
                   eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION,
               bool with_newest_only_reader = false)
      : topics_(std::move(topics)),
        request_representation_(request_representation),
        with_newest_only_reader_(with_newest_only_reader) {
    connect();
  }

  // Every probe matched its peer, within `attempts` tries of `each`.
  bool wait_matched(int attempts = 4, std::chrono::milliseconds each = std::chrono::seconds(15)) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) connect();
      std::string unmatched = context_ ? "" : " (no participant)";
      for (size_t i = 0; i < probes_.size(); ++i) {
        if (!probes_[i]->wait_matched(each)) unmatched += " " + topics_[i];
      }
      if (unmatched.empty()) return true;
      printf("bench: no match within %lld ms on%s (try %d of %d)\n", static_cast<long long>(each.count()),
             unmatched.c_str(), attempt, attempts);
    }
    return false;
  }

  // Valid until the next wait_matched().
  Probe& probe(size_t index = 0) { return *probes_.at(index); }

 private:
  void connect() {
    probes_.clear();
    context_.reset();
    context_ = orvek::dds::Context::create();
    if (!context_) return;
    context_->set_writer_representation(request_representation_);
    for (const std::string& topic : topics_) {
      probes_.push_back(std::make_unique<Probe>(context_, topic, with_newest_only_reader_));
    }
  }

  std::vector<std::string> topics_;
  eprosima::fastdds::dds::DataRepresentationId_t request_representation_;
  bool with_newest_only_reader_;
  std::shared_ptr<orvek::dds::Context> context_;
  std::vector<std::unique_ptr<Probe>> probes_;
};

// Starts the rig and waits until the bus has matched it; a bridge that was never
// matched is started once more.
template <class Probe>
bool start_on_bus(Rig& rig, Bus<Probe>& bus) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (rig.start() && bus.wait_matched()) return true;
    rig.stop();
    if (attempt == 1) printf("bench: starting the bridge again\n");
  }
  return false;
}

}  // namespace bench
