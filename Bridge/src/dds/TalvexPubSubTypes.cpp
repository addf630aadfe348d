/*
 * Frames, reads and sizes the CDR payload of a message without knowing its struct; the callbacks
 * handle the members. write_payload() and payload_size() derive version and encoding from the same
 * helpers, so that a computed size agrees with what is written. read_payload() takes the version
 * from the payload's own header instead. Fast CDR exceptions end here, as false or a size of 0.
 */
#include "TalvexPubSubTypes.h"

#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

namespace Talvex::detail {

using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::CdrSizeCalculator;
using eprosima::fastcdr::CdrVersion;
using eprosima::fastcdr::EncodingAlgorithmFlag;
using eprosima::fastcdr::FastBuffer;
using eprosima::fastcdr::MemberId;
using eprosima::fastcdr::exception::Exception;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;

namespace {

// Any representation other than XCDR_DATA_REPRESENTATION is treated as XCDR2.
CdrVersion cdr_version(Representation representation) {
  return representation == XCDR_DATA_REPRESENTATION ? CdrVersion::XCDRv1 : CdrVersion::XCDRv2;
}

// Appendable structs: plain in XCDR1, behind a delimiter header in XCDR2.
EncodingAlgorithmFlag struct_encoding(CdrVersion version) {
  return version == CdrVersion::XCDRv2 ? EncodingAlgorithmFlag::DELIMIT_CDR2 : EncodingAlgorithmFlag::PLAIN_CDR;
}

// Fast CDR stops at the end of the members it knows, so a delimiter header that claims
// more bytes than the payload holds would go unnoticed.
bool delimiter_fits(Cdr& cdr, std::uint32_t payload_length) {
  // Saved so that reading the delimiter is only a peek; deserialize_type() has to read it again.
  const Cdr::state members_start(cdr);
  std::uint32_t delimiter = 0;
  cdr.deserialize(delimiter);
  cdr.set_state(members_start);
  // For a 20-byte payload the limit is 20 - 4 - 4 = 12: header and delimiter do not count. A
  // payload too short for the delimiter has already thrown above, so the subtraction cannot wrap.
  return delimiter <= payload_length - cdr.get_serialized_data_length() - 4;
}

}  // namespace

bool write_payload(Payload& payload, Representation representation,
                   const std::function<void(Cdr&)>& write_members) {
  // Wraps the payload's own memory, which cannot grow: a message beyond max_size throws and yields
  // false, with length left unset.
  FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.max_size);
  const CdrVersion version = cdr_version(representation);
  Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, version);
  payload.encapsulation = cdr.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
  // Must precede serialize_encapsulation(), which writes this encoding into the header.
  cdr.set_encoding_flag(struct_encoding(version));
  try {
    cdr.serialize_encapsulation();
    Cdr::state state(cdr);
    cdr.begin_serialize_type(state, struct_encoding(version));
    write_members(cdr);
    cdr.end_serialize_type(state);
    cdr.set_dds_cdr_options({0, 0});
  } catch (const Exception&) {
    return false;
  }
  payload.length = static_cast<uint32_t>(cdr.get_serialized_data_length());
  return true;
}

bool read_payload(Payload& payload, std::uint32_t member_count,
                  const std::function<bool(Cdr&, std::uint32_t)>& read_member) {
  try {
    FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.length);
    Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN);
    cdr.read_encapsulation();
    payload.encapsulation = cdr.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    if (cdr.get_cdr_version() == CdrVersion::XCDRv2 && !delimiter_fits(cdr, payload.length)) return false;
    std::uint32_t members_read = 0;
    cdr.deserialize_type(struct_encoding(cdr.get_cdr_version()), [&](Cdr& member_cdr, const MemberId& id) {
      if (!read_member(member_cdr, id.id)) return false;
      ++members_read;
      return true;
    });
    // Catches a payload that ends early: three members read of the four in PVCStateRequest is a
    // failure, not a message with a default.
    return members_read == member_count;
  } catch (const Exception&) {
    return false;
  }
}

std::uint32_t payload_size(Representation representation,
                           const std::function<std::size_t(CdrSizeCalculator&, std::size_t&)>& member_sizes) {
  try {
    const CdrVersion version = cdr_version(representation);
    CdrSizeCalculator calculator(version);
    const EncodingAlgorithmFlag previous = calculator.get_encoding();
    std::size_t alignment = 0;
    std::size_t size = calculator.begin_calculate_type_serialized_size(struct_encoding(version), alignment);
    size += member_sizes(calculator, alignment);
    size += calculator.end_calculate_type_serialized_size(previous, alignment);
    // Adds the 4-byte encapsulation header, so a successful result is at least 4 and cannot be
    // confused with the 0 for failure.
    return static_cast<std::uint32_t>(size) + 4;
  } catch (const Exception&) {
    return 0;
  }
}

}  // namespace Talvex::detail
