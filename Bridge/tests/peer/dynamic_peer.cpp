// A control program of someone else's making: it knows the Talvex messages only from
// the IDL file and uses Fast DDS dynamic types for them.
//
//   dynamic_peer <idl file> <type name> <topic> read [XCDR1|XCDR2]
//       prints "matched <count>" on every match change and "sample <text>" per sample
//   dynamic_peer <idl file> <type name> <topic> write <text> [XCDR1|XCDR2]
//       publishes the sample <text> every 100 ms while matched, at most 300 times
//
// The last argument is the one encoding the endpoint reads or writes; without it the
// endpoint keeps Fast DDS' default (XCDR1).
//
// Both print "ready" once their endpoint exists and stop cleanly on SIGTERM or SIGINT.
// Run with FASTDDS_BUILTIN_TRANSPORTS=SHM.

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicDataFactory.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicPubSubType.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "peer/idl_types.h"

using namespace eprosima::fastdds::dds;

namespace {

std::atomic<bool> stop{false};
std::atomic<int> matched{0};

void on_signal(int) { stop = true; }

template <class Qos>
void set_endpoint_qos(Qos& qos, const std::string& representation) {
  if (representation == "XCDR1") qos.representation().m_value = {XCDR_DATA_REPRESENTATION};
  if (representation == "XCDR2") qos.representation().m_value = {XCDR2_DATA_REPRESENTATION};
  qos.durability().kind = VOLATILE_DURABILITY_QOS;
  qos.reliability().kind = BEST_EFFORT_RELIABILITY_QOS;
  qos.history().kind = KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 1;
}

class ReaderListener : public DataReaderListener {
 public:
  explicit ReaderListener(DynamicType::_ref_type type) : type_(std::move(type)) {}

  void on_subscription_matched(DataReader*, const SubscriptionMatchedStatus& status) override {
    matched = status.current_count;
    printf("matched %d\n", status.current_count);
  }

  void on_data_available(DataReader* reader) override {
    DynamicData::_ref_type data = DynamicDataFactory::get_instance()->create_data(type_);
    SampleInfo info;
    while (reader->take_next_sample(&data, &info) == RETCODE_OK) {
      if (info.valid_data) printf("sample %s\n", idl_peer::to_text(data).c_str());
    }
  }

 private:
  DynamicType::_ref_type type_;
};

class WriterListener : public DataWriterListener {
 public:
  void on_publication_matched(DataWriter*, const PublicationMatchedStatus& status) override {
    matched = status.current_count;
    printf("matched %d\n", status.current_count);
  }
};

int run(const std::string& idl, const std::string& type_name, const std::string& topic_name, const std::string& mode,
        const std::string& text, const std::string& representation) {
  const auto structs = idl_peer::read_idl(idl);
  const auto found = structs.find(type_name);
  if (found == structs.end()) {
    printf("unknown type %s\n", type_name.c_str());
    return 2;
  }
  DynamicType::_ref_type type = idl_peer::build_dynamic_type(found->second, structs);
  // Every type of the file known before the participant exists, so that it never asks a
  // stopping peer for one (Fast DDS 3.1.2 can crash a participant that is deleted while
  // it answers such a request).
  for (const auto& [name, description] : structs) {
    xtypes::TypeIdentifierPair ids;
    if (DynamicType::_ref_type each = idl_peer::build_dynamic_type(description, structs)) {
      DomainParticipantFactory::get_instance()->type_object_registry().register_typeobject_w_dynamic_type(each, ids);
    }
  }
  DomainParticipant* participant =
      DomainParticipantFactory::get_instance()->create_participant(0, PARTICIPANT_QOS_DEFAULT);
  if (type == nullptr || participant == nullptr) return 2;
  TypeSupport type_support(new DynamicPubSubType(type));
  type_support.register_type(participant);
  Topic* topic = participant->create_topic(topic_name, type_support.get_type_name(), TOPIC_QOS_DEFAULT);

  ReaderListener reader_listener(type);
  WriterListener writer_listener;
  DataWriter* writer = nullptr;
  if (mode == "read") {
    DataReaderQos qos = DATAREADER_QOS_DEFAULT;
    set_endpoint_qos(qos, representation);
    participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT)->create_datareader(topic, qos, &reader_listener);
  } else {
    DataWriterQos qos = DATAWRITER_QOS_DEFAULT;
    set_endpoint_qos(qos, representation);
    writer = participant->create_publisher(PUBLISHER_QOS_DEFAULT)->create_datawriter(topic, qos, &writer_listener);
  }
  DynamicData::_ref_type sample = DynamicDataFactory::get_instance()->create_data(type);
  if (writer != nullptr && !idl_peer::from_text(text, sample)) {
    printf("bad sample %s\n", text.c_str());
    stop = true;
  }
  printf("ready\n");

  int sent = 0;
  for (int tick = 0; tick < 1200 && !stop && sent < 300; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (writer != nullptr && matched > 0 && writer->write(&sample) == RETCODE_OK) ++sent;
  }

  participant->delete_contained_entities();
  DomainParticipantFactory::get_instance()->delete_participant(participant);
  printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 4 ? argv[4] : "";
  const int mode_args = mode == "write" ? 2 : 1;
  const std::string representation = argc > 4 + mode_args ? argv[4 + mode_args] : "";
  if ((mode != "read" && mode != "write") || argc < 4 + mode_args || argc > 5 + mode_args ||
      (!representation.empty() && representation != "XCDR1" && representation != "XCDR2")) {
    fprintf(stderr, "usage: %s <idl> <type> <topic> read [XCDR1|XCDR2] | write <text> [XCDR1|XCDR2]\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  return run(argv[1], argv[2], argv[3], mode, mode == "write" ? argv[5] : "", representation);
}
