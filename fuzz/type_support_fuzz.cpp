// Feeds arbitrary payloads to the deserialization of all twenty message types, the
// bridge status and the whole-robot command and state. A payload that a type accepts must give a sample that serializes in
// both representations to exactly the size the type calculates, and reads back equal.

#include "dds/TalvexPubSubTypes.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using eprosima::fastdds::dds::DataRepresentationId_t;
using eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
using eprosima::fastdds::rtps::SerializedPayload_t;

void require(bool condition) {
  if (!condition) std::abort();
}

// Declared ahead of same_value because the two call each other: same_value comes here for a nested
// struct, and the body below goes back to same_value for each member.
template <class Struct>
bool same(const Struct& a, const Struct& b);

// Floats are compared by their bytes because an accepted payload can hold NaN, which == finds
// unequal to itself, and because == would let 0.0 pass for -0.0. The other branches recurse until
// plain values are left for ==.
template <class Value>
bool same_value(const Value& a, const Value& b) {
  if constexpr (std::is_same_v<Value, float>) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (Talvex::is_struct<Value>::value) {
    return same(a, b);
  } else if constexpr (Talvex::is_sequence<Value>::value) {
    // The sizes must match before the loop, which indexes b by a's length. Elements go to same()
    // and not same_value(), so this branch works only for sequences of structs.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

template <class Struct>
bool same(const Struct& a, const Struct& b) {
  // The visit goes on over the remaining members after a difference, but && then skips their
  // comparison, so the first mismatch settles the result.
  bool equal = true;
  Talvex::for_each_member<Struct>(
      [&](std::uint32_t, const auto& member) { equal = equal && same_value(a.*member.field, b.*member.field); });
  return equal;
}

// Reads `bytes` from a buffer of exactly their size, so that reading past it is caught.
template <class PubSubType>
bool read(PubSubType& type, std::vector<unsigned char> bytes, typename PubSubType::type& sample) {
  SerializedPayload_t payload;
  payload.data = bytes.data();
  payload.length = static_cast<uint32_t>(bytes.size());
  payload.max_size = payload.length;
  const bool accepted = type.deserialize(payload, &sample);
  // The payload's destructor frees whatever data still points to, and the vector frees that same
  // memory on return.
  payload.data = nullptr;  // not the payload's own buffer
  return accepted;
}

// The payload is allocated with exactly the calculated size, so a writer that needs more fails or
// overruns the buffer, and one that needs less fails the length check.
template <class PubSubType>
void round_trip(PubSubType& type, const typename PubSubType::type& sample, DataRepresentationId_t representation) {
  const std::uint32_t size = type.calculate_serialized_size(&sample, representation);
  require(size > 0);
  SerializedPayload_t payload(size);
  require(type.serialize(&sample, payload, representation));
  require(payload.length == size);
  typename PubSubType::type again{};
  require(read(type, std::vector<unsigned char>(payload.data, payload.data + payload.length), again));
  require(same(sample, again));
}

// A refused payload is a normal end, not a failure. An accepted sample is written out in both
// representations, whichever one the input itself used.
template <class PubSubType>
void check(const std::vector<unsigned char>& bytes) {
  static PubSubType type;
  typename PubSubType::type sample{};
  if (!read(type, bytes, sample)) return;
  round_trip(type, sample, XCDR_DATA_REPRESENTATION);
  round_trip(type, sample, XCDR2_DATA_REPRESENTATION);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same bytes are offered to each type in turn; a refusal by one does not keep the next from
  // trying them.
  const std::vector<unsigned char> bytes(data, data + size);
  using namespace Talvex;
  check<SystemStateRequestPubSubType>(bytes);
  check<SystemStateResponsePubSubType>(bytes);
  check<PVCStateRequestPubSubType>(bytes);
  check<PVCStateResponsePubSubType>(bytes);
  check<PositionControlRequestPubSubType>(bytes);
  check<PositionControlResponsePubSubType>(bytes);
  check<CurrentControlRequestPubSubType>(bytes);
  check<CurrentControlResponsePubSubType>(bytes);
  check<MotorControlRequestPubSubType>(bytes);
  check<MotorControlResponsePubSubType>(bytes);
  check<OperationModeRequestPubSubType>(bytes);
  check<OperationModeResponsePubSubType>(bytes);
  check<EncoderStateRequestPubSubType>(bytes);
  check<EncoderStateResponsePubSubType>(bytes);
  check<PIDIMMGetRequestPubSubType>(bytes);
  check<PIDIMMGetResponsePubSubType>(bytes);
  check<PIDIMMSetRequestPubSubType>(bytes);
  check<PIDIMMSetResponsePubSubType>(bytes);
  check<IMUStateRequestPubSubType>(bytes);
  check<IMUStateResponsePubSubType>(bytes);
  check<BridgeStatusPubSubType>(bytes);
  check<RobotCommandPubSubType>(bytes);
  check<RobotStatePubSubType>(bytes);
  return 0;
}
