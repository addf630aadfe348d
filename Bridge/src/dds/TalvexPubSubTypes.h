#pragma once
// Fast DDS type support of the Talvex structs. One template, driven by each struct's
// member table, serializes (XCDR1 plain or XCDR2 delimited, after the encapsulation
// header), deserializes, sizes and describes the struct; `<Name>PubSubType` names it
// for each struct published on the bus. Members that are structs or sequences of
// structs are encoded by the same tables.

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastcdr/exceptions/BadParamException.h>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "dds/Talvex.h"
#include "dds/TalvexTypeObjectSupport.h"

namespace Talvex {

// The size the type reports as its maximum: the XCDR2 worst case of its members
// (strings counted at 255 characters, sequences as empty) after the delimiter header,
// padded to 4, plus the encapsulation header. Longer strings and sequences with
// elements are still serialized in full.
template <class Struct>
constexpr std::uint32_t max_serialized_size() {
  return static_cast<std::uint32_t>(struct_max_size<Struct>() + 4);
}

namespace detail {

using Representation = eprosima::fastdds::dds::DataRepresentationId_t;
using Payload = eprosima::fastdds::rtps::SerializedPayload_t;
using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::CdrSizeCalculator;

// A CDR string ends at its only zero byte. Fast CDR reads one with a zero byte inside,
// but writes it only up to that byte, so such a payload is refused as malformed.
inline bool well_formed(const std::string& value) { return value.find('\0') == std::string::npos; }
template <class Value>
bool well_formed(const Value&) {
  return true;
}

// The parts common to every struct: encapsulation, encoding choice and turning Fast CDR
// errors into false (or 0). The callbacks handle the members.
bool write_payload(Payload& payload, Representation representation, const std::function<void(Cdr&)>& write_struct);
// False unless `read_struct` accepted the payload and nothing raised.
bool read_payload(Payload& payload, const std::function<bool(Cdr&)>& read_struct);
std::uint32_t payload_size(Representation representation,
                           const std::function<std::size_t(CdrSizeCalculator&, std::size_t&)>& struct_size);

// How a struct is framed in the stream's version: plain in XCDR1, behind a delimiter
// header in XCDR2.
eprosima::fastcdr::EncodingAlgorithmFlag struct_encoding(eprosima::fastcdr::CdrVersion version);
// Before a delimiter header in XCDR2: whether the bytes it claims are in the payload.
bool delimiter_fits(Cdr& cdr, std::uint32_t payload_length);
// The start of a sequence: its delimiter header in XCDR2, then its length, which may
// not claim more elements than bytes are left. False when it claims too many.
bool begin_sequence(Cdr& cdr, std::uint32_t payload_length, std::uint32_t& count, std::size_t& end);
// After the elements: in XCDR2 they must fill the delimited bytes exactly.
bool end_sequence(Cdr& cdr, std::size_t end);

template <class Struct>
void write_struct(Cdr& cdr, const Struct& sample) {
  Cdr::state state(cdr);
  cdr.begin_serialize_type(state, struct_encoding(cdr.get_cdr_version()));
  for_each_member<Struct>([&](std::uint32_t id, const auto& member) { cdr.serialize_member(id, sample.*member.field); });
  cdr.end_serialize_type(state);
}

template <class Struct>
std::size_t struct_size(CdrSizeCalculator& calculator, const Struct& sample, std::size_t& alignment) {
  const eprosima::fastcdr::EncodingAlgorithmFlag previous = calculator.get_encoding();
  std::size_t size =
      calculator.begin_calculate_type_serialized_size(struct_encoding(calculator.get_cdr_version()), alignment);
  for_each_member<Struct>([&](std::uint32_t id, const auto& member) {
    size += calculator.calculate_member_serialized_size(id, sample.*member.field, alignment);
  });
  return size + calculator.end_calculate_type_serialized_size(previous, alignment);
}

template <class Struct>
bool read_struct(Cdr& cdr, Struct& sample, std::uint32_t payload_length);

// One member's value; false when it is malformed or, for a struct, incomplete.
template <class Value>
bool read_value(Cdr& cdr, Value& value, std::uint32_t payload_length) {
  if constexpr (is_struct<Value>::value) {
    return read_struct(cdr, value, payload_length);
  } else {
    cdr >> value;
    return well_formed(value);
  }
}

// Elements are added as they are read, so a length that lies costs no more memory than
// the payload's bytes can fill. A sequence longer than its bound (0: none) is refused.
template <class Element>
bool read_sequence(Cdr& cdr, std::vector<Element>& values, std::uint32_t payload_length, std::size_t bound) {
  std::uint32_t count = 0;
  std::size_t end = 0;
  if (!begin_sequence(cdr, payload_length, count, end)) return false;
  if (bound != 0 && count > bound) return false;
  values.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    values.emplace_back();
    if (!read_value(cdr, values.back(), payload_length)) return false;
  }
  return end_sequence(cdr, end);
}

template <class Element>
bool read_value(Cdr& cdr, std::vector<Element>& values, std::uint32_t payload_length) {
  return read_sequence(cdr, values, payload_length, 0);
}

template <class Element, std::size_t Bound>
bool read_value(Cdr& cdr, BoundedSequence<Element, Bound>& values, std::uint32_t payload_length) {
  return read_sequence(cdr, values, payload_length, Bound);
}

// Writes a bounded sequence as the unbounded one it extends; one longer than its bound
// is refused, so the sample is not published.
template <class Element, std::size_t Bound>
void write_bounded(Cdr& cdr, const BoundedSequence<Element, Bound>& values) {
  if (values.size() > Bound) {
    throw eprosima::fastcdr::exception::BadParamException("sequence longer than its bound");
  }
  cdr << static_cast<const std::vector<Element>&>(values);
}

// Reads every member of the struct; members a newer peer appended (XCDR2) are skipped.
template <class Struct>
bool read_struct(Cdr& cdr, Struct& sample, std::uint32_t payload_length) {
  const eprosima::fastcdr::CdrVersion version = cdr.get_cdr_version();
  if (version == eprosima::fastcdr::CdrVersion::XCDRv2 && !delimiter_fits(cdr, payload_length)) return false;
  std::uint32_t members_read = 0;
  cdr.deserialize_type(struct_encoding(version), [&](Cdr& member_cdr, const eprosima::fastcdr::MemberId& id) {
    bool accepted = false;
    for_each_member<Struct>([&](std::uint32_t index, const auto& member) {
      if (index == id.id) accepted = read_value(member_cdr, sample.*member.field, payload_length);
    });
    if (accepted) ++members_read;
    return accepted;
  });
  return members_read == member_count<Struct>();
}

}  // namespace detail
}  // namespace Talvex

// Fast CDR encodes a struct member through these; each struct that is a member of
// another is named here, and each bounded sequence of structs.
#define TALVEX_MEMBER_STRUCT(Struct)                                                                             \
  template <>                                                                                                    \
  inline void serialize(Cdr& cdr, const Talvex::Struct& value) {                                                 \
    Talvex::detail::write_struct(cdr, value);                                                                    \
  }                                                                                                              \
  template <>                                                                                                    \
  inline std::size_t calculate_serialized_size(CdrSizeCalculator& calculator, const Talvex::Struct& value,       \
                                               std::size_t& alignment) {                                         \
    return Talvex::detail::struct_size(calculator, value, alignment);                                            \
  }

#define TALVEX_BOUNDED_SEQUENCE(Element, Bound)                                                                  \
  template <>                                                                                                    \
  inline void serialize(Cdr& cdr, const Talvex::BoundedSequence<Talvex::Element, Talvex::Bound>& value) {        \
    Talvex::detail::write_bounded(cdr, value);                                                                   \
  }                                                                                                              \
  template <>                                                                                                    \
  inline std::size_t calculate_serialized_size(                                                                  \
      CdrSizeCalculator& calculator, const Talvex::BoundedSequence<Talvex::Element, Talvex::Bound>& value,       \
      std::size_t& alignment) {                                                                                  \
    return calculator.calculate_serialized_size(static_cast<const std::vector<Talvex::Element>&>(value),         \
                                                alignment);                                                      \
  }

namespace eprosima::fastcdr {

TALVEX_MEMBER_STRUCT(DeviceActivity)
TALVEX_MEMBER_STRUCT(DeviceStatus)
TALVEX_MEMBER_STRUCT(WorkerCycles)
TALVEX_MEMBER_STRUCT(RobotJointCommand)
TALVEX_MEMBER_STRUCT(RobotJointState)
TALVEX_MEMBER_STRUCT(RobotIMUState)

// The bounded sequences of the whole-robot samples.
TALVEX_BOUNDED_SEQUENCE(RobotJointCommand, kMaxRobotJoints)
TALVEX_BOUNDED_SEQUENCE(RobotJointState, kMaxRobotJoints)

#undef TALVEX_BOUNDED_SEQUENCE
#undef TALVEX_MEMBER_STRUCT

}  // namespace eprosima::fastcdr

namespace Talvex {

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
    return detail::write_payload(payload, representation,
                                 [&sample](eprosima::fastcdr::Cdr& cdr) { detail::write_struct(cdr, sample); });
  }

  bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override {
    Struct& sample = *static_cast<Struct*>(data);
    const std::uint32_t length = payload.length;
    return detail::read_payload(
        payload, [&sample, length](eprosima::fastcdr::Cdr& cdr) { return detail::read_struct(cdr, sample, length); });
  }

  std::uint32_t calculate_serialized_size(const void* const data,
                                          eprosima::fastdds::dds::DataRepresentationId_t representation) override {
    const Struct& sample = *static_cast<const Struct*>(data);
    return detail::payload_size(representation,
                                [&sample](eprosima::fastcdr::CdrSizeCalculator& calculator, std::size_t& alignment) {
                                  return detail::struct_size(calculator, sample, alignment);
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
using BridgeStatusPubSubType = TalvexPubSubType<BridgeStatus, &register_BridgeStatus_type_identifier>;
using RobotCommandPubSubType = TalvexPubSubType<RobotCommand, &register_RobotCommand_type_identifier>;
using RobotStatePubSubType = TalvexPubSubType<RobotState, &register_RobotState_type_identifier>;

}  // namespace Talvex
