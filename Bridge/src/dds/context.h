#pragma once
// dds/ is the DDS layer, beside the others: the participant, the generic publisher and
// subscriber, the data representations, the DDS profile and Security files and the
// message types (Talvex.idl and their type support, written by hand from it). app/ and
// engine/ use it; of the bridge's folders it uses only base/ (the log, printable text).
//
// Owner of the process's one DDS domain participant.

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicListener.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <memory>
#include <string>

namespace orvek::dds {

// The highest domain whose ports the middleware's default port numbering can give.
inline constexpr eprosima::fastdds::dds::DomainId_t kMaxDomainId = 232;

class Context {
 public:
  // A context whose participant exists on `domain` under `name`, or empty. The
  // participant takes the middleware's default participant QoS, so the standard Fast
  // DDS XML profile and environment settings apply; only its name is replaced.
  // `listener`, when given, is told of the participant's discoveries from the start
  // (it must outlive the context).
  static std::shared_ptr<Context> create(
      eprosima::fastdds::dds::DomainId_t domain = 0, const std::string& name = "participant",
      eprosima::fastdds::dds::DomainParticipantListener* listener = nullptr);

  virtual ~Context();
  virtual eprosima::fastdds::dds::DomainParticipant* participant();

  // The topic of that name, found or created; null when the middleware refuses it,
  // or when the topic exists with another type name (printed). An existing topic of
  // the same type is returned as it is, whatever QoS is asked for.
  eprosima::fastdds::dds::Topic* create_topic(const std::string& topic_name, const std::string& type_name,
                                              const eprosima::fastdds::dds::TopicQos& qos,
                                              eprosima::fastdds::dds::TopicListener* listener,
                                              const eprosima::fastdds::dds::StatusMask& mask);

  // The encoding that writers created on this participant from now on write; XCDR1
  // unless set. Set it before creating the endpoints that should use it.
  void set_writer_representation(eprosima::fastdds::dds::DataRepresentationId_t representation);
  eprosima::fastdds::dds::DataRepresentationId_t writer_representation() const;

 private:
  std::shared_ptr<eprosima::fastdds::dds::DomainParticipantFactory> factory_;
  eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
  eprosima::fastdds::dds::DataRepresentationId_t writer_representation_ =
      eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
};

// "<program>@<host name>": the participant name that tells the robot computer's
// programs apart from those of other machines on the same bus.
std::string participant_name_on_this_host(const std::string& program);

}  // namespace orvek::dds
