// Type support of the Talvex structs, the twenty messages, the bridge status and the
// whole-robot command and state:
// encodings, sizes, bad input and the XTypes description, checked against hand-worked
// bytes and against Fast DDS dynamic types built from Talvex.idl.

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicDataFactory.hpp>
#include <fastdds/dds/xtypes/dynamic_types/DynamicPubSubType.hpp>
#include <fastdds/dds/xtypes/type_representation/ITypeObjectRegistry.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dds/Talvex.h"
#include "dds/TalvexPubSubTypes.h"
#include "dds/TalvexTypeObjectSupport.h"
#include "payload_buffer.h"
#include "peer/idl_types.h"
#include "talvex_samples.h"

namespace {

using namespace eprosima::fastdds::dds;
using eprosima::fastdds::rtps::InstanceHandle_t;
using eprosima::fastdds::rtps::SerializedPayload_t;
using payload_buffer::Bytes;
using payload_buffer::deserialize;
using payload_buffer::serialize;
using talvex_samples::equal;
using talvex_samples::filled;

// The tests that loop over this cover the plain encoding and the one with a byte count in front of
// the members.
const DataRepresentationId_t kRepresentations[] = {XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION};

// Labels failures only; whatever is not XCDR1 is named XCDR2, which fits the two values above.
std::string representation_name(DataRepresentationId_t representation) {
  return representation == XCDR_DATA_REPRESENTATION ? "XCDR1" : "XCDR2";
}

// The IDL is parsed on the first call and the result shared by all later ones, so tests must treat
// it as read-only. The path starts at the source folder given by the build, which keeps the tests
// independent of the working directory.
const std::map<std::string, idl_peer::IdlStruct>& idl_structs() {
  static const auto structs = idl_peer::read_idl(std::string(BRIDGE_SOURCE_DIR) + "/Bridge/src/dds/Talvex.idl");
  return structs;
}

using AllTypes = ::testing::Types<
    Talvex::SystemStateRequestPubSubType, Talvex::SystemStateResponsePubSubType, Talvex::PVCStateRequestPubSubType,
    Talvex::PVCStateResponsePubSubType, Talvex::PositionControlRequestPubSubType,
    Talvex::PositionControlResponsePubSubType, Talvex::CurrentControlRequestPubSubType,
    Talvex::CurrentControlResponsePubSubType, Talvex::MotorControlRequestPubSubType,
    Talvex::MotorControlResponsePubSubType, Talvex::OperationModeRequestPubSubType,
    Talvex::OperationModeResponsePubSubType, Talvex::EncoderStateRequestPubSubType,
    Talvex::EncoderStateResponsePubSubType, Talvex::PIDIMMGetRequestPubSubType, Talvex::PIDIMMGetResponsePubSubType,
    Talvex::PIDIMMSetRequestPubSubType, Talvex::PIDIMMSetResponsePubSubType, Talvex::IMUStateRequestPubSubType,
    Talvex::IMUStateResponsePubSubType, Talvex::BridgeStatusPubSubType, Talvex::RobotCommandPubSubType,
    Talvex::RobotStatePubSubType>;

// googletest makes a new fixture for each test, so no test sees a type support that another one
// has already registered or used.
template <class T>
class TalvexTypeTest : public ::testing::Test {
 protected:
  using Struct = typename T::type;
  T type_;
};

// Test names carry the struct's name, "TalvexTypeTest/PVCStateRequest.<test>".
struct StructName {
  // "Talvex::PVCStateRequest" is cut after its last colon, giving "PVCStateRequest". A name
  // without a colon would stay whole, since npos + 1 is 0. The index that googletest passes is not
  // needed.
  template <class T>
  static std::string GetName(int) {
    const std::string name = T::type::type_name;
    return name.substr(name.rfind(':') + 1);
  }
};

// Every TYPED_TEST below runs once for each entry of AllTypes. A new message is covered by adding
// its type support to that list.
TYPED_TEST_SUITE(TalvexTypeTest, AllTypes, StructName);

// The default sample brings empty strings and zeros, the filled one a distinct value for nearly
// every member; both must come back unchanged.
TYPED_TEST(TalvexTypeTest, RoundTripsDefaultAndFilledSamplesInBothEncodings) {
  using Struct = typename TestFixture::Struct;
  for (DataRepresentationId_t representation : kRepresentations) {
    SCOPED_TRACE(representation_name(representation));
    for (const Struct& sample : {Struct{}, filled<Struct>()}) {
      const Bytes bytes = serialize(this->type_, &sample, representation);
      ASSERT_FALSE(bytes.empty());
      // The computed size must be exact, not just large enough, because callers allocate the
      // payload buffer from it.
      EXPECT_EQ(bytes.size(), this->type_.calculate_serialized_size(&sample, representation));
      // Decoding starts from a sample that already holds other content, so a member the decoder
      // forgets to write, or a sequence it appends to instead of replacing, shows up. The stale
      // numbers equal those of the filled sample, as only the text prefix differs; it is the
      // default sample that reveals a number left behind.
      Struct decoded = filled<Struct>("stale");
      ASSERT_TRUE(deserialize(this->type_, bytes, &decoded));
      EXPECT_TRUE(equal(decoded, sample));
    }
  }
}

// Checks what the type support tells Fast DDS about itself: its name, that it has no key, and that
// its samples can be neither bounded in size nor sent as raw memory.
TYPED_TEST(TalvexTypeTest, NamesItselfAndComputesNoKey) {
  using Struct = typename TestFixture::Struct;
  EXPECT_EQ(this->type_.get_name(), Struct::type_name);
  // Peers use the name from the IDL, so both names have to be the same string.
  EXPECT_EQ(idl_structs().count(this->type_.get_name()), 1u);
  EXPECT_FALSE(this->type_.is_compute_key_provided);
  EXPECT_FALSE(this->type_.is_bounded());
  EXPECT_FALSE(this->type_.is_plain(XCDR_DATA_REPRESENTATION));
  EXPECT_FALSE(this->type_.is_plain(XCDR2_DATA_REPRESENTATION));
  // Declining to construct in place means that samples come from create_data() instead.
  EXPECT_FALSE(this->type_.construct_sample(nullptr));

  const Struct sample = filled<Struct>();
  SerializedPayload_t payload(this->type_.calculate_serialized_size(&sample, XCDR_DATA_REPRESENTATION));
  ASSERT_TRUE(this->type_.serialize(&sample, payload, XCDR_DATA_REPRESENTATION));
  InstanceHandle_t handle;
  // Both overloads, the one taking a sample and the one taking a payload, must decline and leave
  // the handle undefined.
  EXPECT_FALSE(this->type_.compute_key(&sample, handle, false));
  EXPECT_FALSE(this->type_.compute_key(payload, handle, true));
  EXPECT_FALSE(handle.isDefined());

  // The sample comes back as an untyped pointer and has to be released by the same type support.
  // The check in between is an EXPECT, so that a failure still reaches delete_data().
  void* data = this->type_.create_data();
  EXPECT_TRUE(equal(*static_cast<Struct*>(data), Struct{}));
  this->type_.delete_data(data);
}

// Matches the declarations of Talvex.idl read by a peer: a dynamic type built from them
// writes the same bytes as ours, and each decodes what the other wrote.
TYPED_TEST(TalvexTypeTest, EncodesLikeADynamicTypeBuiltFromTheIdl) {
  using Struct = typename TestFixture::Struct;
  // The lookup must succeed before the iterator is used, hence an ASSERT rather than an EXPECT.
  const auto found = idl_structs().find(Struct::type_name);
  ASSERT_NE(found, idl_structs().end());
  EXPECT_EQ(found->second.extensibility, "appendable");
  // The whole map goes along so that members which are structs themselves can be resolved by name.
  DynamicType::_ref_type dynamic_type = idl_peer::build_dynamic_type(found->second, idl_structs());
  ASSERT_TRUE(dynamic_type);
  DynamicPubSubType dynamic(dynamic_type);

  const Struct sample = filled<Struct>();
  for (DataRepresentationId_t representation : kRepresentations) {
    SCOPED_TRACE(representation_name(representation));
    DynamicData::_ref_type data = DynamicDataFactory::get_instance()->create_data(dynamic_type);
    // The text form carries the values from our struct to the dynamic data, which knows nothing of
    // the C++ type. An error here would mean that the two disagree on a member's name or type.
    ASSERT_TRUE(idl_peer::from_text(talvex_samples::to_text(sample), data));
    const Bytes dynamic_bytes = serialize(dynamic, &data, representation);
    const Bytes our_bytes = serialize(this->type_, &sample, representation);
    // Equal bytes are the stronger check; the two cross-decodings below also show which side is at
    // fault when this one fails.
    EXPECT_EQ(our_bytes, dynamic_bytes);

    DynamicData::_ref_type decoded = DynamicDataFactory::get_instance()->create_data(dynamic_type);
    ASSERT_TRUE(deserialize(dynamic, our_bytes, &decoded));
    // Compared as text, because a dynamic sample cannot be passed to equal().
    EXPECT_EQ(idl_peer::to_text(decoded), talvex_samples::to_text(sample));
    Struct ours;
    ASSERT_TRUE(deserialize(this->type_, dynamic_bytes, &ours));
    EXPECT_TRUE(equal(ours, sample));
  }
}

// The registry's description is the one Fast DDS derives from the IDL's dynamic type:
// registering that type under the same name yields the very same identifiers.
TYPED_TEST(TalvexTypeTest, RegistersTheTypeObjectOfTheIdl) {
  using Struct = typename TestFixture::Struct;
  // Must come before type_identifiers() is read, as the registration is what fills the identifiers
  // in.
  this->type_.register_type_object_representation();
  const xtypes::TypeIdentifierPair& ours = this->type_.type_identifiers();
  // The pair holds the minimal description first and the complete one second.
  EXPECT_EQ(ours.type_identifier1()._d(), xtypes::EK_MINIMAL);
  EXPECT_EQ(ours.type_identifier2()._d(), xtypes::EK_COMPLETE);

  DynamicType::_ref_type dynamic_type = idl_peer::build_dynamic_type(idl_structs().at(Struct::type_name), idl_structs());
  ASSERT_TRUE(dynamic_type);
  xtypes::TypeIdentifierPair theirs;
  // Complete and minimal identifiers are hashes over the type description, so one differing member
  // name, type or flag in the hand-written registration would make the pairs unequal below.
  EXPECT_EQ(DomainParticipantFactory::get_instance()->type_object_registry().register_typeobject_w_dynamic_type(
                dynamic_type, theirs),
            RETCODE_OK);
  EXPECT_EQ(theirs, ours);
}

// Cuts a filled sample at every length from nothing to one byte short. In XCDR2 the byte count in
// front already claims more than is left; in XCDR1 there is no such count and the decoder has to
// notice when a member runs out.
TYPED_TEST(TalvexTypeTest, RejectsEveryTruncation) {
  using Struct = typename TestFixture::Struct;
  const Struct sample = filled<Struct>();
  for (DataRepresentationId_t representation : kRepresentations) {
    const Bytes bytes = serialize(this->type_, &sample, representation);
    for (size_t length = 0; length < bytes.size(); ++length) {
      // A fresh sample for each length, so that nothing carries over from the attempt before.
      Struct decoded;
      EXPECT_FALSE(deserialize(this->type_, Bytes(bytes.begin(), bytes.begin() + length), &decoded))
          << representation_name(representation) << " cut to " << length << " of " << bytes.size() << " bytes";
    }
  }
}

// Appendable: a newer peer may add members at the end; ours are read, the rest skipped.
TYPED_TEST(TalvexTypeTest, SkipsAMemberAppendedByANewerPeer) {
  using Struct = typename TestFixture::Struct;
  // In XCDR1 the decoder simply stops after its own last member, while in XCDR2 it has to use the
  // byte count to pass over the rest.
  const Struct sample = filled<Struct>();
  for (DataRepresentationId_t representation : kRepresentations) {
    SCOPED_TRACE(representation_name(representation));
    Bytes bytes = serialize(this->type_, &sample, representation);
    // The added member is aligned to 4, counted from behind the 4-byte encapsulation header. A
    // body of 10 bytes needs (4 - 2) % 4 = 2 bytes of padding; a body of 12 gives (4 - 0) % 4 = 0,
    // where the outer remainder turns the 4 into none.
    const size_t padding = (4 - (bytes.size() - 4) % 4) % 4;
    bytes.insert(bytes.end(), padding, 0);
    bytes.insert(bytes.end(), {0x2A, 0x00, 0x00, 0x00});  // an unsigned long
    if (representation == XCDR2_DATA_REPRESENTATION) {
      // The struct's byte count has to cover the new member and its padding, as a newer peer's
      // would. Only the lowest of its four bytes is raised, by at most 7, so the filled sample's
      // size must leave room for that without a carry into the next byte.
      bytes[4] = static_cast<std::uint8_t>(bytes[4] + padding + 4);  // the delimiter header, little-endian
    }
    Struct decoded;
    ASSERT_TRUE(deserialize(this->type_, bytes, &decoded));
    EXPECT_TRUE(equal(decoded, sample));
  }
}

// Garbage after a valid encapsulation header: nothing is read past the payload, and
// whatever is accepted is a sample the encoder writes back stably.
TYPED_TEST(TalvexTypeTest, SurvivesGarbage) {
  using Struct = typename TestFixture::Struct;
  // A fixed seed gives the same payloads on each run, so a failing round can be repeated.
  std::uint32_t state = 12345;
  auto next = [&state] {
    // The byte is taken from bits 16 to 23, because the low bits of such a generator repeat after
    // a few steps.
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(state >> 16);
  };
  // Plain CDR and delimited CDR2, each first big-endian and then little-endian.
  const std::uint8_t encapsulations[] = {0x00, 0x01, 0x08, 0x09};
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    Bytes bytes = {0x00, encapsulations[round % 4], 0x00, 0x00};
    // Between 0 and 47 bytes follow the header. The encapsulation changes with round % 4 and the
    // kind of bytes with round % 3, so twelve rounds bring each pairing of the two.
    const size_t length = next() % 48;
    // Every third payload is made of 0, 1 and 2 only, so that lengths and booleans often fit.
    for (size_t i = 0; i < length; ++i) bytes.push_back(round % 3 == 0 ? next() % 3 : next());
    Struct decoded;
    // A refusal is a good outcome here; only accepted payloads are examined further.
    if (!deserialize(this->type_, bytes, &decoded)) continue;
    ++accepted;
    // Kinds 0x00 and 0x01 are XCDR1, 0x08 and 0x09 are XCDR2, whatever their byte order.
    const DataRepresentationId_t representation =
        encapsulations[round % 4] < 0x08 ? XCDR_DATA_REPRESENTATION : XCDR2_DATA_REPRESENTATION;
    // What is written need not equal the garbage it came from: byte order, padding and trailing
    // bytes may differ. So the first output is compared with the second, not with the input.
    const Bytes written = serialize(this->type_, &decoded, representation);
    Struct again;
    ASSERT_TRUE(deserialize(this->type_, written, &again));
    // Bytes are compared rather than samples, since garbage can decode to a NaN, which equal()
    // would report as different from itself.
    EXPECT_EQ(serialize(this->type_, &again, representation), written);
  }
  // Guards against a decoder that takes everything: at least one of the 400 rounds must have been
  // refused.
  EXPECT_LT(accepted, 400);
}

// Pins the size each type support announces in advance. Strings have no bound, so the figure is
// nominal: PositionControlRequest's 284 is 4 for the encapsulation, 4 for the delimiter, 4 + 256
// for the string, 1 for the boolean, 3 of padding and 12 for three floats. LongTargetTravelsInFull
// shows a sample that exceeds it.
TEST(TalvexTypes, ReportTheirNominalMaximumSizes) {
  // RobotCommand's 24 has no joints in it: 4 encapsulation, 4 delimiter, 8 cycle, 4 sequence
  // delimiter and 4 count. A member added to a struct changes its figure here.
  const std::vector<std::pair<std::shared_ptr<TopicDataType>, uint32_t>> table = {
      {std::make_shared<Talvex::SystemStateRequestPubSubType>(), 268},
      {std::make_shared<Talvex::SystemStateResponsePubSubType>(), 540},
      {std::make_shared<Talvex::PVCStateRequestPubSubType>(), 272},
      {std::make_shared<Talvex::PVCStateResponsePubSubType>(), 548},
      {std::make_shared<Talvex::PositionControlRequestPubSubType>(), 284},
      {std::make_shared<Talvex::PositionControlResponsePubSubType>(), 552},
      {std::make_shared<Talvex::CurrentControlRequestPubSubType>(), 276},
      {std::make_shared<Talvex::CurrentControlResponsePubSubType>(), 552},
      {std::make_shared<Talvex::MotorControlRequestPubSubType>(), 272},
      {std::make_shared<Talvex::MotorControlResponsePubSubType>(), 536},
      {std::make_shared<Talvex::OperationModeRequestPubSubType>(), 272},
      {std::make_shared<Talvex::OperationModeResponsePubSubType>(), 536},
      {std::make_shared<Talvex::EncoderStateRequestPubSubType>(), 268},
      {std::make_shared<Talvex::EncoderStateResponsePubSubType>(), 544},
      {std::make_shared<Talvex::PIDIMMGetRequestPubSubType>(), 268},
      {std::make_shared<Talvex::PIDIMMGetResponsePubSubType>(), 556},
      {std::make_shared<Talvex::PIDIMMSetRequestPubSubType>(), 280},
      {std::make_shared<Talvex::PIDIMMSetResponsePubSubType>(), 536},
      {std::make_shared<Talvex::IMUStateRequestPubSubType>(), 268},
      {std::make_shared<Talvex::IMUStateResponsePubSubType>(), 876},
      // The devices' and the whole-robot workers' sequences count as empty; the state's
      // IMU part counts in full (620 of it).
      {std::make_shared<Talvex::BridgeStatusPubSubType>(), 2700},
      {std::make_shared<Talvex::RobotCommandPubSubType>(), 24},
      {std::make_shared<Talvex::RobotStatePubSubType>(), 664},
  };
  for (const auto& [type, size] : table) {
    EXPECT_EQ(type->max_serialized_type_size, size) << type->get_name();
  }
}

// 20 + 4 + 5 makes the 29 below, so a struct added to the IDL has to be entered here as well.
TEST(TalvexTypes, IdlDeclaresTheTwentyMessagesTheFourStatusStructsAndTheFiveWholeRobotOnes) {
  EXPECT_EQ(idl_structs().size(), 29u);
  for (const auto& [name, description] : idl_structs()) EXPECT_EQ(description.extensibility, "appendable") << name;
  // The typed tests look up only the structs that have a type support in AllTypes. Nested ones
  // such as DeviceStatus or RobotJointState are not in that list, so their names are checked here.
  for (const char* name :
       {"Talvex::DeviceActivity", "Talvex::DeviceStatus", "Talvex::WorkerCycles", "Talvex::BridgeStatus",
        "Talvex::RobotJointCommand", "Talvex::RobotCommand", "Talvex::RobotJointState", "Talvex::RobotIMUState",
        "Talvex::RobotState"}) {
    EXPECT_EQ(idl_structs().count(name), 1u) << name;
  }
}

// The 16 bytes are 4 of encapsulation, 4 of delimiter, 4 for the string length, 1 for the zero of
// the empty string and 3 booleans.
TEST(TalvexTypes, DefaultPVCStateRequestTakesSixteenBytesInXcdr2) {
  Talvex::PVCStateRequestPubSubType type;
  const Talvex::PVCStateRequest sample;
  EXPECT_EQ(type.calculate_serialized_size(&sample, XCDR2_DATA_REPRESENTATION), 16u);
  EXPECT_EQ(serialize(type, &sample, XCDR2_DATA_REPRESENTATION).size(), 16u);
}

// The nominal maximum is no limit: a target of 1000 characters exceeds the 284 bytes announced for
// this type and must still arrive uncut.
TEST(TalvexTypes, LongTargetTravelsInFull) {
  Talvex::PositionControlRequestPubSubType type;
  Talvex::PositionControlRequest sample = filled<Talvex::PositionControlRequest>();
  sample.target = std::string(1000, 'x');
  for (DataRepresentationId_t representation : kRepresentations) {
    EXPECT_GT(type.calculate_serialized_size(&sample, representation), type.max_serialized_type_size);
    Talvex::PositionControlRequest decoded;
    ASSERT_TRUE(deserialize(type, serialize(type, &sample, representation), &decoded));
    EXPECT_EQ(decoded.target, sample.target);
    EXPECT_TRUE(equal(decoded, sample));
  }
}

// A buffer one byte short is the closest case, where just the end of the last member does not fit.
TEST(TalvexTypes, SerializeFailsWhenTheBufferIsTooSmall) {
  Talvex::PVCStateResponsePubSubType type;
  const auto sample = filled<Talvex::PVCStateResponse>();
  SerializedPayload_t payload(type.calculate_serialized_size(&sample, XCDR2_DATA_REPRESENTATION) - 1);
  // An arbitrary marker: a failed serialize() must leave the length as it found it, so that no
  // caller takes a half-written buffer for a sample.
  payload.length = 7;
  EXPECT_FALSE(type.serialize(&sample, payload, XCDR2_DATA_REPRESENTATION));
  EXPECT_EQ(payload.length, 7u);
}

// Bytes worked out by hand from the XCDR rules, for a little-endian host: encapsulation
// header {0x00, kind, options 0x00 0x00}; kind 0x01 is plain CDR (XCDR1) and 0x09 is
// delimited CDR2 (XCDR2); a string is its length with the zero, its characters and the
// zero; XCDR1 aligns 8-byte values to 8, XCDR2 to 4; XCDR2 puts the byte count of the
// members in front of them.
struct Golden {
  const char* name;
  DataRepresentationId_t representation;
  // The complete payload, with the encapsulation header in front.
  Bytes bytes;
};

// velocity keeps its default of false between two true members, so the expected bytes show 1, 0, 1
// and a swap with either neighbour is noticed.
Talvex::PVCStateRequest pvc_request() {
  Talvex::PVCStateRequest sample;
  sample.target = "m1";
  sample.position = true;
  sample.current = true;
  return sample;
}

// "left1" takes six bytes with its zero, which leaves the timestamp unaligned in both encodings
// and so exercises padding. The negative state checks the sign.
Talvex::SystemStateResponse system_response() {
  Talvex::SystemStateResponse sample;
  sample.source = "left1";
  sample.timestamp = 0x0102030405060708ull;
  sample.state = -2;
  sample.status = "OK";
  return sample;
}

Talvex::PositionControlRequest position_request() {
  Talvex::PositionControlRequest sample;
  sample.target = "a";
  sample.reply_enable = true;
  sample.position = 1.5f;
  sample.velocity_ff = -2.0f;
  sample.current_ff = 0.25f;
  return sample;
}

// No padding occurs, as single bytes follow the string. The count 0x0A is 4 + 3 for the string and
// 3 for the booleans; it does not include its own four bytes.
const Golden kPvcRequest[] = {
    {"PVCStateRequest XCDR1", XCDR_DATA_REPRESENTATION,
     {
         0x00, 0x01, 0x00, 0x00,  // plain CDR, little-endian
         0x03, 0x00, 0x00, 0x00,  // target: length 3
         'm',  '1',  0x00,        //         "m1"
         0x01,                    // position true
         0x00,                    // velocity false
         0x01,                    // current true
     }},
    {"PVCStateRequest XCDR2", XCDR2_DATA_REPRESENTATION,
     {
         0x00, 0x09, 0x00, 0x00,  // delimited CDR2, little-endian
         0x0A, 0x00, 0x00, 0x00,  // members: 10 bytes
         0x03, 0x00, 0x00, 0x00,  // target: length 3
         'm',  '1',  0x00,        //         "m1"
         0x01,                    // position
         0x00,                    // velocity
         0x01,                    // current
     }},
};

// Offsets count from behind the encapsulation header. In XCDR1 the string ends at 10 and the
// timestamp moves to 16, the next multiple of 8. In XCDR2 the delimiter shifts the end to 14, and
// the next multiple of 4 is 16 too. The members end at 35, less the delimiter's 4 gives 31.
const Golden kSystemResponse[] = {
    {"SystemStateResponse XCDR1", XCDR_DATA_REPRESENTATION,
     {
         0x00, 0x01, 0x00, 0x00,                          // plain CDR, little-endian
         0x06, 0x00, 0x00, 0x00,                          // source: length 6        (offset 0)
         'l',  'e',  'f',  't',  '1',  0x00,              //         "left1"         (4)
         0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // padding to 16           (10)
         0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp               (16)
         0xFE, 0xFF, 0xFF, 0xFF,                          // state -2                (24)
         0x03, 0x00, 0x00, 0x00,                          // status: length 3        (28)
         'O',  'K',  0x00,                                //         "OK"            (32)
     }},
    {"SystemStateResponse XCDR2", XCDR2_DATA_REPRESENTATION,
     {
         0x00, 0x09, 0x00, 0x00,                          // delimited CDR2, little-endian
         0x1F, 0x00, 0x00, 0x00,                          // members: 31 bytes       (offset 0)
         0x06, 0x00, 0x00, 0x00,                          // source: length 6        (4)
         'l',  'e',  'f',  't',  '1',  0x00,              //         "left1"         (8)
         0x00, 0x00,                                      // padding to 16           (14)
         0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp               (16)
         0xFE, 0xFF, 0xFF, 0xFF,                          // state -2                (24)
         0x03, 0x00, 0x00, 0x00,                          // status: length 3        (28)
         'O',  'K',  0x00,                                //         "OK"            (32)
     }},
};

// One boolean in front of the floats forces one byte of padding, and padding counts as member
// bytes: 4 + 2 + 1 + 1 + 12 = 20, or 0x14.
const Golden kPositionRequest[] = {
    {"PositionControlRequest XCDR1", XCDR_DATA_REPRESENTATION,
     {
         0x00, 0x01, 0x00, 0x00,  // plain CDR, little-endian
         0x02, 0x00, 0x00, 0x00,  // target: length 2  (offset 0)
         'a',  0x00,              //         "a"       (4)
         0x01,                    // reply_enable      (6)
         0x00,                    // padding to 8      (7)
         0x00, 0x00, 0xC0, 0x3F,  // position 1.5      (8)
         0x00, 0x00, 0x00, 0xC0,  // velocity_ff -2    (12)
         0x00, 0x00, 0x80, 0x3E,  // current_ff 0.25   (16)
     }},
    {"PositionControlRequest XCDR2", XCDR2_DATA_REPRESENTATION,
     {
         0x00, 0x09, 0x00, 0x00,  // delimited CDR2, little-endian
         0x14, 0x00, 0x00, 0x00,  // members: 20 bytes (offset 0)
         0x02, 0x00, 0x00, 0x00,  // target: length 2  (4)
         'a',  0x00,              //         "a"       (8)
         0x01,                    // reply_enable      (10)
         0x00,                    // padding to 12     (11)
         0x00, 0x00, 0xC0, 0x3F,  // position 1.5      (12)
         0x00, 0x00, 0x00, 0xC0,  // velocity_ff -2    (16)
         0x00, 0x00, 0x80, 0x3E,  // current_ff 0.25   (20)
     }},
};

// Encoding and decoding are each checked against the fixed bytes, so an error made alike in both
// directions, which a round trip would miss, is caught. The array reference accepts tables of
// exactly two cases, one for each encoding. Type cannot be deduced and has to be named by the
// caller.
template <class Type>
void expect_golden(const typename Type::type& sample, const Golden (&cases)[2]) {
  Type type;
  for (const Golden& golden : cases) {
    SCOPED_TRACE(golden.name);
    EXPECT_EQ(serialize(type, &sample, golden.representation), golden.bytes);
    typename Type::type decoded;
    ASSERT_TRUE(deserialize(type, golden.bytes, &decoded));
    EXPECT_TRUE(equal(decoded, sample));
  }
}

TEST(TalvexGoldenBytes, PVCStateRequest) {
  expect_golden<Talvex::PVCStateRequestPubSubType>(pvc_request(), kPvcRequest);
}

// Covers 8-byte alignment, where the two encodings follow different rules, and a signed number.
TEST(TalvexGoldenBytes, SystemStateResponse) {
  expect_golden<Talvex::SystemStateResponsePubSubType>(system_response(), kSystemResponse);
}

TEST(TalvexGoldenBytes, PositionControlRequest) {
  expect_golden<Talvex::PositionControlRequestPubSubType>(position_request(), kPositionRequest);
}

// The writer produces the host's byte order, so on a little-endian host payloads of the other
// order have to be written out by hand. They describe the same samples as the tables above and are
// only read.
TEST(TalvexGoldenBytes, BigEndianPayloadsAreRead) {
  const Bytes pvc_xcdr1 = {
      0x00, 0x00, 0x00, 0x00,  // plain CDR, big-endian
      0x00, 0x00, 0x00, 0x03,  // target: length 3
      'm',  '1',  0x00,        //         "m1"
      0x01, 0x00, 0x01,        // position, velocity, current
  };
  Talvex::PVCStateRequestPubSubType pvc_type;
  Talvex::PVCStateRequest pvc;
  ASSERT_TRUE(deserialize(pvc_type, pvc_xcdr1, &pvc));
  EXPECT_TRUE(equal(pvc, pvc_request()));

  // Every multi-byte value is turned around, the delimiter and the string length included; the
  // characters and booleans stay in place.
  const Bytes position_xcdr2 = {
      0x00, 0x08, 0x00, 0x00,  // delimited CDR2, big-endian
      0x00, 0x00, 0x00, 0x14,  // members: 20 bytes
      0x00, 0x00, 0x00, 0x02,  // target: length 2
      'a',  0x00,              //         "a"
      0x01,                    // reply_enable
      0x00,                    // padding
      0x3F, 0xC0, 0x00, 0x00,  // position 1.5
      0xC0, 0x00, 0x00, 0x00,  // velocity_ff -2
      0x3E, 0x80, 0x00, 0x00,  // current_ff 0.25
  };
  Talvex::PositionControlRequestPubSubType position_type;
  Talvex::PositionControlRequest position;
  ASSERT_TRUE(deserialize(position_type, position_xcdr2, &position));
  EXPECT_TRUE(equal(position, position_request()));
}

// The bad-input tests rely on this: a read past a payload's end does not go unnoticed.
TEST(GuardedPayloadDeathTest, ReadingPastTheEndFaults) {
  // The threadsafe style starts the test program anew for the child instead of carrying on from a
  // bare fork, which matters when threads may already be running in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  payload_buffer::GuardedPayload guarded({1, 2, 3});
  // The last byte itself must be readable, which shows that the guard begins right behind the
  // payload and not earlier.
  EXPECT_EQ(guarded.payload.data[2], 3);
  // Storing into a volatile keeps the compiler from dropping a read whose result is not used. The
  // empty pattern accepts whatever the dying child prints.
  EXPECT_DEATH(
      {
        volatile std::uint8_t past = guarded.payload.data[3];
        static_cast<void>(past);
      },
      "");
}

struct BadPayload {
  // Printed when the payload is accepted by mistake.
  const char* what;
  Bytes bytes;
};

TEST(TalvexBadInput, MalformedPVCStateRequestsAreRejected) {
  // Most cases take the valid payload for "m1" and spoil one thing. The length 0x0B claims 11
  // characters where 6 bytes are left. A delimiter of 7 covers the string, 4 + 3, and leaves the
  // booleans outside; missing members are refused, not defaulted. In the last case a string of 9
  // would fit the 10 bytes left in the payload, but not the 6 left inside the delimiter.
  const BadPayload cases[] = {
      {"empty", {}},
      {"encapsulation only", {0x00, 0x01, 0x00, 0x00}},
      {"short encapsulation", {0x00, 0x01}},
      {"unknown encapsulation", {0x00, 0x7F, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x01, 0x00, 0x01}},
      {"string length beyond the payload",
       {0x00, 0x01, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x01, 0x00, 0x01}},
      {"string length of 4 GiB", {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'm', '1', 0x00, 0x01, 0x00, 0x01}},
      {"boolean that is neither 0 nor 1",
       {0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x02, 0x00, 0x01}},
      {"delimiter beyond the payload",
       {0x00, 0x09, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x01, 0x00, 0x01}},
      {"delimiter of 4 GiB",
       {0x00, 0x09, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x01, 0x00, 0x01}},
      {"delimiter covering the target only",
       {0x00, 0x09, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x01, 0x00, 0x01}},
      {"zero byte inside the string", {0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 'm', 0x00, '1', 0x00, 0x01, 0x00, 0x01}},
      {"string length inside a delimiter that ends first",
       {0x00, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 'm', '1', 0x00, 0x01, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x00}},
  };
  Talvex::PVCStateRequestPubSubType type;
  for (const BadPayload& bad : cases) {
    Talvex::PVCStateRequest decoded;
    EXPECT_FALSE(deserialize(type, bad.bytes, &decoded)) << bad.what;
  }
}

// In a status without devices the devices' count follows recorder_lost (in XCDR2 after
// the sequence's delimiter header), found here by a marker value, so each case rewrites
// it there. A count or delimiter that claims more than the payload holds is refused
// before anything is made of it.
TEST(TalvexBadInput, SequencesThatClaimMoreThanThePayloadAreRejected) {
  Talvex::BridgeStatusPubSubType type;
  Talvex::BridgeStatus empty;
  // Eight different bytes that serve as the marker to search for; the other members keep their
  // defaults.
  empty.recorder_lost = 0x0123456789ABCDEFull;
  // Overwrites four bytes in place, lowest byte first to match the little-endian payloads: 0x10000
  // becomes 00 00 01 00. The payload keeps its length.
  auto set_word = [](Bytes& bytes, size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // Where the eight bytes after recorder_lost begin.
  auto after_marker = [&](const Bytes& bytes) {
    Bytes marker;
    for (int i = 0; i < 8; ++i) marker.push_back(static_cast<std::uint8_t>(empty.recorder_lost >> (8 * i)));
    const auto found = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    EXPECT_NE(found, bytes.end());
    return static_cast<size_t>(found - bytes.begin()) + 8;
  };
  // Both payloads must decode before they are altered, otherwise the refusals below would prove
  // nothing about the rewritten words.
  const Bytes xcdr1 = serialize(type, &empty, XCDR_DATA_REPRESENTATION);
  const Bytes xcdr2 = serialize(type, &empty, XCDR2_DATA_REPRESENTATION);
  Talvex::BridgeStatus decoded;
  ASSERT_TRUE(deserialize(type, xcdr1, &decoded));
  ASSERT_TRUE(deserialize(type, xcdr2, &decoded));
  const size_t count1 = after_marker(xcdr1);
  const size_t delimiter2 = after_marker(xcdr2);
  // The sequence's own delimiter takes four bytes, and the count comes behind it.
  const size_t count2 = delimiter2 + 4;

  // The smallest and the largest false claim: one element where there is none, and a count that
  // would ask for an enormous allocation if it were believed.
  for (const std::uint32_t count : {1u, 0xFFFFFFFFu}) {
    Bytes bytes = xcdr1;
    set_word(bytes, count1, count);
    EXPECT_FALSE(deserialize(type, bytes, &decoded)) << "XCDR1 count " << count;
    bytes = xcdr2;
    set_word(bytes, count2, count);
    EXPECT_FALSE(deserialize(type, bytes, &decoded)) << "XCDR2 count " << count;
  }
  Bytes beyond = xcdr2;
  // Claims 65536 bytes for the sequence, far more than the payload has.
  set_word(beyond, delimiter2, 0x10000);
  EXPECT_FALSE(deserialize(type, beyond, &decoded)) << "delimiter beyond the payload";
  // Four bytes more inside the sequence's delimiter (and the struct's) than its elements fill.
  Bytes unfilled = xcdr2;
  // The zeros go in right behind the count, which stays 0. Four bytes keep everything after them
  // aligned, as XCDR2 aligns to 4 at most.
  unfilled.insert(unfilled.begin() + static_cast<std::ptrdiff_t>(count2 + 4), 4, 0);
  // Eight is the count's own 4 bytes and the 4 inserted ones.
  set_word(unfilled, delimiter2, 8);
  // The struct's delimiter sits at offset 4 and counts what follows it, so the 4 bytes of
  // encapsulation and its own 4 are taken off. With this corrected, the unused bytes inside the
  // sequence are the only thing wrong.
  set_word(unfilled, 4, static_cast<std::uint32_t>(unfilled.size() - 8));
  EXPECT_FALSE(deserialize(type, unfilled, &decoded)) << "elements short of the delimiter";
}

// The same members as RobotCommand, with a sequence that has no bound: what a peer that
// ignores the bound would write.
struct UnboundedRobotCommand {
  std::uint64_t cycle = 0;
  std::vector<Talvex::RobotJointCommand> joints;
  // Describing its members this way lets write_struct() encode the type in the test below without
  // a type support of its own.
  static constexpr auto members() {
    return std::make_tuple(Talvex::member("cycle", &UnboundedRobotCommand::cycle),
                           Talvex::member("joints", &UnboundedRobotCommand::joints));
  }
};

// A whole-robot sample holds at most 256 joints: one more is neither written nor read.
TEST(TalvexBadInput, WholeRobotSamplesBeyondTheirBoundAreRefused) {
  Talvex::RobotCommandPubSubType type;
  for (DataRepresentationId_t representation : kRepresentations) {
    SCOPED_TRACE(representation_name(representation));
    // The last size allowed and the first one refused.
    for (const size_t joints : {Talvex::kMaxRobotJoints, Talvex::kMaxRobotJoints + 1}) {
      const bool within = joints <= Talvex::kMaxRobotJoints;
      Talvex::RobotCommand command;
      command.cycle = 7;
      command.joints.resize(joints);
      // Sized for the whole sample, so a refusal comes from the bound and not from a lack of room.
      SerializedPayload_t payload(type.calculate_serialized_size(&command, representation));
      EXPECT_EQ(type.serialize(&command, payload, representation), within) << joints << " joints";

      UnboundedRobotCommand unbounded;
      unbounded.cycle = 7;
      unbounded.joints.resize(joints);
      // The same members take the same space, so the size computed for the bounded struct fits
      // this one. The write below would fail if it did not.
      SerializedPayload_t written(payload.max_size);
      // Goes around the type support and its bound; this is how a payload with one joint too many
      // comes about, as serialize() refuses to make one.
      ASSERT_TRUE(Talvex::detail::write_payload(written, representation, [&](eprosima::fastcdr::Cdr& cdr) {
        Talvex::detail::write_struct(cdr, unbounded);
      }));
      const Bytes bytes(written.data, written.data + written.length);
      Talvex::RobotCommand decoded;
      // The reader has to apply the bound on its own, whatever the writer did.
      EXPECT_EQ(deserialize(type, bytes, &decoded), within) << joints << " joints";
      if (within) {
        EXPECT_EQ(decoded.joints.size(), joints);
      }
    }
  }
}

// Captures what Fast DDS logs in the type-representation category.
class CapturedLog {
 public:
  // Existing consumers are dropped first, so that messages reach only this capture. They are not
  // put back afterwards.
  CapturedLog() {
    Log::ClearConsumers();
    Log::RegisterConsumer(std::make_unique<Consumer>(this));
  }
  // The consumer points back at this object, so it must be gone before the members are destroyed.
  ~CapturedLog() { Log::ClearConsumers(); }

  std::vector<std::string> entries() {
    // Entries are consumed on the log's own thread, so the queue is emptied before looking. The
    // lock is taken only afterwards: Consume() needs the same mutex, and flushing while holding it
    // would leave both sides waiting.
    Log::Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  class Consumer : public LogConsumer {
   public:
    explicit Consumer(CapturedLog* log) : log_(log) {}
    void Consume(const Log::Entry& entry) override {
      // Other categories are ignored, so that unrelated messages cannot fail a test.
      if (std::string(entry.context.category) != "XTYPES_TYPE_REPRESENTATION") return;
      std::lock_guard<std::mutex> lock(log_->mutex_);
      log_->entries_.push_back(entry.message);
    }

   private:
    // Not owned; the log owns this consumer, and CapturedLog outlives it by clearing it in its
    // destructor.
    CapturedLog* log_;
  };

  // Guards entries_, which the log's thread fills and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(TalvexTypeObject, SecondRegistrationFindsTheSameIdentifiersAndLogsNothing) {
  // Has to exist before the first registration, or messages from that one would be missed.
  CapturedLog log;
  xtypes::TypeIdentifierPair first;
  xtypes::TypeIdentifierPair second;
  Talvex::register_IMUStateResponse_type_identifier(first);
  // Registering again must be harmless, as several parts of a process may register the same type.
  Talvex::register_IMUStateResponse_type_identifier(second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.type_identifier2()._d(), xtypes::EK_COMPLETE);
  EXPECT_TRUE(log.entries().empty());

  // A control: an empty list would also result from a capture that receives nothing. One message
  // sent on purpose must arrive, and being the only entry it confirms once more that the
  // registrations logged none.
  EPROSIMA_LOG_ERROR(XTYPES_TYPE_REPRESENTATION, "the capture works");
  EXPECT_EQ(log.entries(), std::vector<std::string>{"the capture works"});
}

}  // namespace
