#include "dds/context.h"

#include "base/log_event.h"
#include "base/printable_text.h"
#include "dds/TalvexTypeObjectSupport.h"

#include <unistd.h>

#include <climits>

namespace orvek::dds {

using namespace eprosima::fastdds::dds;

std::shared_ptr<Context> Context::create(DomainId_t domain, const std::string& name,
                                         DomainParticipantListener* listener) {
  auto context = std::make_shared<Context>();
  context->factory_ = DomainParticipantFactory::get_shared_instance();
  // Loading the profiles first makes a user's XML default profile the default QoS.
  context->factory_->load_profiles();
  // Before the participant exists, so that it never asks one of our other programs for a type.
  Talvex::register_Talvex_type_objects();
  DomainParticipantQos qos = context->factory_->get_default_participant_qos();
  qos.name(name);
  context->participant_ = context->factory_->create_participant(domain, qos, listener, StatusMask::none());
  if (context->participant_ == nullptr) return nullptr;
  return context;
}

Context::~Context() {
  if (participant_ != nullptr) {
    // The factory refuses to delete a participant that still has entities.
    participant_->delete_contained_entities();
    factory_->delete_participant(participant_);
  }
}

std::string participant_name_on_this_host(const std::string& program) {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return program;
  return program + "@" + host;
}

DomainParticipant* Context::participant() { return participant_; }

void Context::set_writer_representation(DataRepresentationId_t representation) {
  writer_representation_ = representation;
}

DataRepresentationId_t Context::writer_representation() const { return writer_representation_; }

Topic* Context::create_topic(const std::string& topic_name, const std::string& type_name, const TopicQos& qos,
                             TopicListener* listener, const StatusMask& mask) {
  if (TopicDescription* existing = participant_->lookup_topicdescription(topic_name)) {
    // Endpoints of another type on this topic would hand its samples to the wrong
    // serializer.
    if (existing->get_type_name() != type_name) {
      log_event(LOG_ERR, nullptr, "Topic [%s] has type [%s], refused for type [%s]\n",
                printable_text(topic_name).c_str(), existing->get_type_name().c_str(), type_name.c_str());
      return nullptr;
    }
    return dynamic_cast<Topic*>(existing);
  }
  return participant_->create_topic(topic_name, type_name, qos, listener, mask);
}

}  // namespace orvek::dds
