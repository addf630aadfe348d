#pragma once
// A typed DDS subscriber on one topic of the context's participant, with the system's
// fixed quality of service (volatile, best effort, keep last 1; or, for a state topic,
// reliable and transient-local), matching writers of either encoding, XCDR1 or XCDR2. Every valid sample of a live instance is handed to
// the callback on the middleware's thread.
//
// Usage: create_dds_subscriber<T>(...), an empty pointer on failure.

#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log_event.h"
#include "base/printable_text.h"
#include "dds/context.h"
#include "dds/endpoint_support.h"
#include "dds/instance.h"

namespace orvek::dds {

template <class T>
class SubscriberInstance : public Subscriber, public eprosima::fastdds::dds::DataReaderListener {
 public:
  using Callback = std::function<void(const typename T::type&)>;

  SubscriberInstance() = default;
  SubscriberInstance(const SubscriberInstance&) = delete;
  SubscriberInstance& operator=(const SubscriberInstance&) = delete;

  ~SubscriberInstance() override { delete_endpoint(context_.get(), dds_subscriber_, reader_, topic_); }

  virtual bool matched() { return matched_; }

  // Before initialize: the reader keeps up to `depth` unread samples instead of the
  // newest only, so that a burst that arrives faster than the callback takes it is
  // not thinned out. For readers that must count or see every sample.
  void keep_unread_samples(int depth) { history_depth_ = depth; }
  // Before initialize: a reader of a state topic, which gets the writers' newest sample
  // as soon as it matches them, reliably.
  void read_latest_state() { latest_state_ = true; }

  void on_subscription_matched(eprosima::fastdds::dds::DataReader*,
                               const eprosima::fastdds::dds::SubscriptionMatchedStatus& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    update_matched(matched_, status);
    cv_.notify_one();
  }

  void on_data_available(eprosima::fastdds::dds::DataReader* reader) override {
    using namespace eprosima::fastdds::dds;
    while (reader->take_next_sample(&sample_, &info_) == RETCODE_OK) {
      if (info_.valid_data && info_.instance_state == ALIVE_INSTANCE_STATE && callback_) callback_(sample_);
    }
  }

  virtual bool initialize(std::shared_ptr<Context> context, const std::string& topic_name, const Callback& callback,
                          bool wait_for_matched, int timeout_ms) {
    using namespace eprosima::fastdds::dds;
    context_ = std::move(context);
    DomainParticipant* participant = context_->participant();

    type_ = TypeSupport(new T());
    callback_ = callback;

    if (participant != nullptr) {
      dds_subscriber_ = participant->create_subscriber(participant->get_default_subscriber_qos(), nullptr,
                                                       StatusMask::none());
    }
    if (dds_subscriber_ == nullptr) {
      log_event(LOG_ERR, nullptr, "%s Subscriber initialization failed\n", printable_text(topic_name).c_str());
      return false;
    }

    topic_ = create_endpoint_topic(*context_, topic_name, type_);
    if (topic_ == nullptr) return false;

    DataReaderQos reader_qos = dds_subscriber_->get_default_datareader_qos();
    if (latest_state_) {
      apply_latest_state_qos(reader_qos);
    } else {
      apply_endpoint_qos(reader_qos);
    }
    accept_every_representation(reader_qos);
    if (history_depth_ > 1) {
      reader_qos.history().depth = history_depth_;
      reader_qos.resource_limits().max_samples_per_instance = history_depth_;
      reader_qos.resource_limits().max_samples = std::max(reader_qos.resource_limits().max_samples, history_depth_);
    }
    reader_ = dds_subscriber_->create_datareader(topic_, reader_qos, this, StatusMask::all());
    if (reader_ == nullptr) {
      log_event(LOG_ERR, nullptr, "%s DataReader initialization failed\n", printable_text(topic_name).c_str());
      return false;
    }

    return matched_unless_timed_out(wait_for_matched, matched_, cv_, mutex_, timeout_ms, topic_name);
  }

 private:
  eprosima::fastdds::dds::Subscriber* dds_subscriber_ = nullptr;
  eprosima::fastdds::dds::Topic* topic_ = nullptr;
  eprosima::fastdds::dds::DataReader* reader_ = nullptr;
  eprosima::fastdds::dds::TypeSupport type_;
  typename T::type sample_;
  eprosima::fastdds::dds::SampleInfo info_;
  Callback callback_;
  std::shared_ptr<Context> context_;
  std::atomic<bool> matched_{false};
  std::condition_variable cv_;
  std::mutex mutex_;
  int history_depth_ = 1;
  bool latest_state_ = false;
};

// A subscriber that is initialized, or empty (whatever it had created is deleted again);
// `history_depth` as keep_unread_samples takes it.
template <class T>
std::shared_ptr<SubscriberInstance<T>> create_dds_subscriber(
    std::shared_ptr<Context> context, const std::string& topic_name,
    const std::function<void(const typename T::type&)>& callback, bool wait_for_matched, int timeout_ms,
    int history_depth = 1) {
  auto subscriber = std::make_shared<SubscriberInstance<T>>();
  subscriber->keep_unread_samples(history_depth);
  if (!subscriber->initialize(std::move(context), topic_name, callback, wait_for_matched, timeout_ms)) return nullptr;
  return subscriber;
}

}  // namespace orvek::dds
