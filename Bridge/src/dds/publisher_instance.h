#pragma once
// A typed DDS publisher on one topic of the context's participant, with the system's
// fixed quality of service: volatile, best effort, keep last 1; or, for a state topic,
// reliable and transient-local, keep last 1. It writes the encoding its context names
// (XCDR1 unless the context says otherwise).
//
// Usage: construct through std::make_shared, call initialize, drop it when initialize
// returns false (its destructor deletes whatever was created).

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
class PublisherInstance : public Publisher, public eprosima::fastdds::dds::DataWriterListener {
 public:
  PublisherInstance() = default;
  // The writer holds this object's address as its listener, and a copy would delete the same
  // entities again.
  PublisherInstance(const PublisherInstance&) = delete;
  PublisherInstance& operator=(const PublisherInstance&) = delete;

  ~PublisherInstance() override { delete_endpoint(context_.get(), dds_publisher_, writer_, topic_); }

  void on_publication_matched(eprosima::fastdds::dds::DataWriter*,
                              const eprosima::fastdds::dds::PublicationMatchedStatus& status) override {
    // The lock keeps a match from slipping in between the waiter's check of matched_ and its
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    update_matched(matched_, status);
    cv_.notify_one();
  }

  virtual bool matched() { return matched_; }

  // Before initialize: the writer keeps its newest sample for readers that come later,
  // and delivers it reliably.
  void keep_latest_for_late_readers() { latest_state_ = true; }

  // Before initialize: a writer the middleware refuses is reported by the caller, who
  // knows what the refusal means for it.
  void leave_writer_refusal_to_caller() { quiet_writer_refusal_ = true; }
  // After a failed initialize: the publisher and topic were made, the writer refused.
  bool writer_refused() const { return topic_ != nullptr && writer_ == nullptr; }

  // A reliable writer: waits until every matched reader has acknowledged what was
  // written, at most `timeout`; false when one has not.
  bool wait_acknowledged(std::chrono::milliseconds timeout) {
    using eprosima::fastdds::dds::Duration_t;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds);
    return writer_ != nullptr &&
           writer_->wait_for_acknowledgments(Duration_t(static_cast<std::int32_t>(seconds.count()),
                                                        static_cast<std::uint32_t>(nanoseconds.count()))) ==
               eprosima::fastdds::dds::RETCODE_OK;
  }

  // False before a writer exists. True means the middleware took the sample, not that a reader
  // received it, as delivery is best effort.
  virtual bool publish_message(const typename T::type& message) {
    return writer_ != nullptr && writer_->write(&message) == eprosima::fastdds::dds::RETCODE_OK;
  }

  virtual bool initialize(std::shared_ptr<Context> context, const std::string& topic_name, bool wait_for_matched,
                          int timeout_ms) {
    using namespace eprosima::fastdds::dds;
    context_ = std::move(context);
    DomainParticipant* participant = context_->participant();

    type_ = TypeSupport(new T());

    if (participant != nullptr) {
      dds_publisher_ = participant->create_publisher(participant->get_default_publisher_qos(), nullptr,
                                                     StatusMask::none());
    }
    if (dds_publisher_ == nullptr) {
      log_event(LOG_ERR, nullptr, "%s Publisher initialization failed\n", printable_text(topic_name).c_str());
      return false;
    }

    topic_ = create_endpoint_topic(*context_, topic_name, type_);
    if (topic_ == nullptr) return false;

    DataWriterQos writer_qos = dds_publisher_->get_default_datawriter_qos();
    if (latest_state_) {
      apply_latest_state_qos(writer_qos);
    } else {
      apply_endpoint_qos(writer_qos);
    }
    apply_writer_representation(writer_qos, context_->writer_representation());
    writer_ = dds_publisher_->create_datawriter(topic_, writer_qos, this, StatusMask::all());
    if (writer_ == nullptr) {
      if (!quiet_writer_refusal_) {
        log_event(LOG_ERR, nullptr, "%s DataWriter initialization failed\n", printable_text(topic_name).c_str());
      }
      return false;
    }

    return matched_unless_timed_out(wait_for_matched, matched_, cv_, mutex_, timeout_ms, topic_name);
  }

 private:
  eprosima::fastdds::dds::Publisher* dds_publisher_ = nullptr;
  eprosima::fastdds::dds::Topic* topic_ = nullptr;
  eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
  eprosima::fastdds::dds::TypeSupport type_;
  std::shared_ptr<Context> context_;
  std::atomic<bool> matched_{false};
  std::condition_variable cv_;
  std::mutex mutex_;
  bool latest_state_ = false;
  bool quiet_writer_refusal_ = false;
};

}  // namespace orvek::dds
