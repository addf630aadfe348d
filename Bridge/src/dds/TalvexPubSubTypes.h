#pragma once
// Fast DDS type support of the Talvex structs. One template, driven by each struct's
// member table, serializes (XCDR1 plain or XCDR2 delimited, after the encapsulation
// header), deserializes, sizes and describes the struct; `<Name>PubSubType` names it
// for each struct.

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include "Talvex.h"
#include "TalvexTypeObjectSupport.h"

namespace Talvex {

// The size the type reports as its maximum: the XCDR2 worst case of its members
// (strings counted at 255 characters) after the delimiter header, padded to 4, plus
// the encapsulation header. Longer strings are still serialized in full.
template <class Struct>
constexpr std::uint32_t max_serialized_size() {
  std::size_t size = 4;
  for_each_member<Struct>([&size](std::uint32_t, const auto& member) {
    using Traits = MemberType<typename std::decay_t<decltype(member)>::value_type>;
    size += (Traits::alignment - size % Traits::alignment) % Traits::alignment;
    size += Traits::max_size;
  });
  size += (4 - size % 4) % 4;
  return static_cast<std::uint32_t>(size + 4);
}

namespace detail {

using Representation = eprosima::fastdds::dds::DataRepresentationId_t;
using Payload = eprosima::fastdds::rtps::SerializedPayload_t;

// A CDR string ends at its only zero byte. Fast CDR reads one with a zero byte inside,
// but writes it only up to that byte, so such a payload is refused as malformed.
inline bool well_formed(const std::string& value) { return value.find('\0') == std::string::npos; }
template <class Value>
bool well_formed(const Value&) {
  return true;
}

// The parts common to every struct: encapsulation, encoding choice and turning Fast CDR
// errors into false (or 0). The callbacks handle the members.
bool write_payload(Payload& payload, Representation representation,
                   const std::function<void(eprosima::fastcdr::Cdr&)>& write_members);
// False unless all `member_count` members were read; members a newer peer appended are skipped.
bool read_payload(Payload& payload, std::uint32_t member_count,
                  const std::function<bool(eprosima::fastcdr::Cdr&, std::uint32_t)>& read_member);
std::uint32_t payload_size(
    Representation representation,
    const std::function<std::size_t(eprosima::fastcdr::CdrSizeCalculator&, std::size_t&)>& member_sizes);

}  // namespace detail

template <class Struct, void (*RegisterTypeIdentifier)(TypeIdentifierPair&)>
class TalvexPubSubType : public eprosima::fastdds::dds::TopicDataType {
 public:
  using type = Struct;

  TalvexPubSubType() {
    set_name(Struct::type_name);
    max_serialized_type_size = max_serialized_size<Struct>();
    is_compute_key_provided = false;
  }

  bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                 eprosima::fastdds::dds::DataRepresentationId_t representation) override {
    const Struct& sample = *static_cast<const Struct*>(data);
    return detail::write_payload(payload, representation, [&sample](eprosima::fastcdr::Cdr& cdr) {
      for_each_member<Struct>(
          [&](std::uint32_t id, const auto& member) { cdr.serialize_member(id, sample.*member.field); });
    });
  }

  bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override {
    Struct& sample = *static_cast<Struct*>(data);
    return detail::read_payload(payload, member_count<Struct>(),
                                [&sample](eprosima::fastcdr::Cdr& cdr, std::uint32_t id) {
                                  bool accepted = false;
                                  for_each_member<Struct>([&](std::uint32_t index, const auto& member) {
                                    if (index != id) return;
                                    cdr >> sample.*member.field;
                                    accepted = detail::well_formed(sample.*member.field);
                                  });
                                  return accepted;
                                });
  }

  std::uint32_t calculate_serialized_size(const void* const data,
                                          eprosima::fastdds::dds::DataRepresentationId_t representation) override {
    const Struct& sample = *static_cast<const Struct*>(data);
    return detail::payload_size(representation, [&sample](eprosima::fastcdr::CdrSizeCalculator& calculator,
                                                          std::size_t& alignment) {
      std::size_t size = 0;
      for_each_member<Struct>([&](std::uint32_t id, const auto& member) {
        size += calculator.calculate_member_serialized_size(id, sample.*member.field, alignment);
      });
      return size;
    });
  }

  void* create_data() override { return new Struct(); }
  void delete_data(void* data) override { delete static_cast<Struct*>(data); }

  // Keyless: there is no key to compute.
  bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t&, eprosima::fastdds::rtps::InstanceHandle_t&,
                   bool) override {
    return false;
  }
  bool compute_key(const void* const, eprosima::fastdds::rtps::InstanceHandle_t&, bool) override { return false; }

  bool is_bounded() const override { return false; }
  bool is_plain(eprosima::fastdds::dds::DataRepresentationId_t) const override { return false; }
  bool construct_sample(void*) const override { return false; }

  void register_type_object_representation() override { RegisterTypeIdentifier(type_identifiers_); }
};

using SystemStateRequestPubSubType =
    TalvexPubSubType<SystemStateRequest, &register_SystemStateRequest_type_identifier>;
using SystemStateResponsePubSubType =
    TalvexPubSubType<SystemStateResponse, &register_SystemStateResponse_type_identifier>;
using PVCStateRequestPubSubType =
    TalvexPubSubType<PVCStateRequest, &register_PVCStateRequest_type_identifier>;
using PVCStateResponsePubSubType =
    TalvexPubSubType<PVCStateResponse, &register_PVCStateResponse_type_identifier>;
using PositionControlRequestPubSubType =
    TalvexPubSubType<PositionControlRequest, &register_PositionControlRequest_type_identifier>;
using PositionControlResponsePubSubType =
    TalvexPubSubType<PositionControlResponse, &register_PositionControlResponse_type_identifier>;
using CurrentControlRequestPubSubType =
    TalvexPubSubType<CurrentControlRequest, &register_CurrentControlRequest_type_identifier>;
using CurrentControlResponsePubSubType =
    TalvexPubSubType<CurrentControlResponse, &register_CurrentControlResponse_type_identifier>;
using MotorControlRequestPubSubType =
    TalvexPubSubType<MotorControlRequest, &register_MotorControlRequest_type_identifier>;
using MotorControlResponsePubSubType =
    TalvexPubSubType<MotorControlResponse, &register_MotorControlResponse_type_identifier>;
using OperationModeRequestPubSubType =
    TalvexPubSubType<OperationModeRequest, &register_OperationModeRequest_type_identifier>;
using OperationModeResponsePubSubType =
    TalvexPubSubType<OperationModeResponse, &register_OperationModeResponse_type_identifier>;
using EncoderStateRequestPubSubType =
    TalvexPubSubType<EncoderStateRequest, &register_EncoderStateRequest_type_identifier>;
using EncoderStateResponsePubSubType =
    TalvexPubSubType<EncoderStateResponse, &register_EncoderStateResponse_type_identifier>;
using PIDIMMGetRequestPubSubType =
    TalvexPubSubType<PIDIMMGetRequest, &register_PIDIMMGetRequest_type_identifier>;
using PIDIMMGetResponsePubSubType =
    TalvexPubSubType<PIDIMMGetResponse, &register_PIDIMMGetResponse_type_identifier>;
using PIDIMMSetRequestPubSubType =
    TalvexPubSubType<PIDIMMSetRequest, &register_PIDIMMSetRequest_type_identifier>;
using PIDIMMSetResponsePubSubType =
    TalvexPubSubType<PIDIMMSetResponse, &register_PIDIMMSetResponse_type_identifier>;
using IMUStateRequestPubSubType =
    TalvexPubSubType<IMUStateRequest, &register_IMUStateRequest_type_identifier>;
using IMUStateResponsePubSubType =
    TalvexPubSubType<IMUStateResponse, &register_IMUStateResponse_type_identifier>;

}  // namespace Talvex
