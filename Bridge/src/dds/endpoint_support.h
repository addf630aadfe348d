#pragma once
// What the typed publisher and subscriber share: the fixed quality of service of every
// endpoint, the making and deleting of its topic and entities, and the bookkeeping of
// matches.

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/core/status/MatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/log_event.h"
#include "base/printable_text.h"
#include "dds/context.h"

namespace orvek::dds {

// The participant's default topic QoS with a deadline of 1000 ns.
inline eprosima::fastdds::dds::TopicQos endpoint_topic_qos(eprosima::fastdds::dds::DomainParticipant* participant) {
  eprosima::fastdds::dds::TopicQos qos = participant->get_default_topic_qos();
  qos.deadline().period = eprosima::fastdds::dds::Duration_t(0, 1000);
  return qos;
}

// An endpoint's type, registered with the participant, and its topic with
// endpoint_topic_qos; null after printing why when the topic cannot be made.
inline eprosima::fastdds::dds::Topic* create_endpoint_topic(Context& context, const std::string& topic_name,
                                                            eprosima::fastdds::dds::TypeSupport& type) {
  using namespace eprosima::fastdds::dds;
  DomainParticipant* participant = context.participant();
  type.register_type(participant);
  Topic* topic =
      context.create_topic(topic_name, type.get_type_name(), endpoint_topic_qos(participant), nullptr, StatusMask::all());
  if (topic == nullptr) {
    log_event(LOG_ERR, nullptr, "%s Topic initialization failed\n", printable_text(topic_name).c_str());
  }
  return topic;
}

// Deletes what an endpoint made: its writer or reader, its publisher or subscriber, its
// topic. Deleting the topic is refused while another endpoint of this participant still
// uses it: the topic then goes with its last endpoint.
template <class Group, class Endpoint>
void delete_endpoint(Context* context, Group* group, Endpoint* endpoint, eprosima::fastdds::dds::Topic* topic) {
  if (context == nullptr) return;
  eprosima::fastdds::dds::DomainParticipant* participant = context->participant();
  if (participant == nullptr) return;
  if (group != nullptr) {
    if constexpr (std::is_same_v<Group, eprosima::fastdds::dds::Publisher>) {
      if (endpoint != nullptr) group->delete_datawriter(endpoint);
      participant->delete_publisher(group);
    } else {
      if (endpoint != nullptr) group->delete_datareader(endpoint);
      participant->delete_subscriber(group);
    }
  }
  if (topic != nullptr) participant->delete_topic(topic);
}

// A late reader gets nothing older, a lost sample is not repeated, a reader keeps only
// the newest unread sample. For DataWriterQos and DataReaderQos alike.
template <class EndpointQos>
void apply_endpoint_qos(EndpointQos& qos) {
  using namespace eprosima::fastdds::dds;
  qos.durability().kind = VOLATILE_DURABILITY_QOS;
  qos.reliability().kind = BEST_EFFORT_RELIABILITY_QOS;
  qos.history().kind = KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 1;
}

// A state topic's (the bridge status): reliable and transient-local with the newest
// sample kept, so that a reader that starts late gets the current state at once. For
// DataWriterQos and DataReaderQos alike.
template <class EndpointQos>
void apply_latest_state_qos(EndpointQos& qos) {
  using namespace eprosima::fastdds::dds;
  qos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
  qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
  qos.history().kind = KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 1;
}

// A writer writes the one encoding it announces. For XCDR1 the middleware's default (an
// empty list, which means XCDR1) stays, so that such writers announce what they always did.
inline void apply_writer_representation(eprosima::fastdds::dds::DataWriterQos& qos,
                                        eprosima::fastdds::dds::DataRepresentationId_t representation) {
  if (representation != eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION) {
    qos.representation().m_value = {representation};
  }
}

// A reader matches writers of either encoding: Fast DDS programs with default QoS write
// XCDR1, other middlewares write XCDR2 for appendable types, and the type support reads both.
inline void accept_every_representation(eprosima::fastdds::dds::DataReaderQos& qos) {
  using namespace eprosima::fastdds::dds;
  qos.representation().m_value = {XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION};
}

// Follows a matching event; the caller holds the lock of the waits.
inline void update_matched(std::atomic<bool>& matched, const eprosima::fastdds::dds::MatchedStatus& status) {
  if (status.current_count_change == 1) {
    matched = true;
  } else if (status.current_count_change == -1) {
    matched = status.current_count > 0;
  }
}

// True when `matched` is or becomes true within `timeout_ms`.
inline bool wait_until_matched(std::atomic<bool>& matched, std::condition_variable& cv, std::mutex& mutex,
                               int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ms * 1000000LL);
  cv.wait_until(lock, deadline, [&matched] { return matched.load(); });
  return matched;
}

// True when no wait is asked for, or when `matched` is or becomes true within
// `timeout_ms`; false after printing the time-out.
inline bool matched_unless_timed_out(bool wait_for_matched, std::atomic<bool>& matched, std::condition_variable& cv,
                                     std::mutex& mutex, int timeout_ms, const std::string& topic_name) {
  if (!wait_for_matched) return true;
  if (wait_until_matched(matched, cv, mutex, timeout_ms)) return true;
  log_event(LOG_ERR, nullptr, "Timeout for found matched publication with %d ms, topic_name = %s\n", timeout_ms,
            printable_text(topic_name).c_str());
  return false;
}

}  // namespace orvek::dds
