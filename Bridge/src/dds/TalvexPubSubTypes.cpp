#include "dds/TalvexPubSubTypes.h"

#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

namespace Talvex::detail {

using eprosima::fastcdr::CdrVersion;
using eprosima::fastcdr::EncodingAlgorithmFlag;
using eprosima::fastcdr::FastBuffer;
using eprosima::fastcdr::exception::Exception;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;

namespace {

// Any representation other than XCDR_DATA_REPRESENTATION is treated as XCDR2.
CdrVersion cdr_version(Representation representation) {
  return representation == XCDR_DATA_REPRESENTATION ? CdrVersion::XCDRv1 : CdrVersion::XCDRv2;
}

// Bytes of the payload after the stream's position.
std::size_t bytes_left(Cdr& cdr, std::uint32_t payload_length) {
  const std::size_t used = cdr.get_serialized_data_length();
  return payload_length > used ? payload_length - used : 0;
}

}  // namespace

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

bool begin_sequence(Cdr& cdr, std::uint32_t payload_length, std::uint32_t& count, std::size_t& end) {
  end = 0;
  if (cdr.get_cdr_version() == CdrVersion::XCDRv2) {
    std::uint32_t delimiter = 0;
    cdr.deserialize(delimiter);
    if (delimiter > bytes_left(cdr, payload_length)) return false;
    end = cdr.get_serialized_data_length() + delimiter;
  }
  cdr.deserialize(count);
  // Every element takes at least one byte.
  return count <= bytes_left(cdr, payload_length);
}

bool end_sequence(Cdr& cdr, std::size_t end) {
  return cdr.get_cdr_version() != CdrVersion::XCDRv2 || cdr.get_serialized_data_length() == end;
}

bool write_payload(Payload& payload, Representation representation, const std::function<void(Cdr&)>& write_struct) {
  FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.max_size);
  const CdrVersion version = cdr_version(representation);
  Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, version);
  payload.encapsulation = cdr.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
  cdr.set_encoding_flag(struct_encoding(version));
  try {
    cdr.serialize_encapsulation();
    write_struct(cdr);
    cdr.set_dds_cdr_options({0, 0});
  } catch (const Exception&) {
    return false;
  }
  payload.length = static_cast<uint32_t>(cdr.get_serialized_data_length());
  return true;
}

bool read_payload(Payload& payload, const std::function<bool(Cdr&)>& read_struct) {
  try {
    FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.length);
    Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN);
    cdr.read_encapsulation();
    payload.encapsulation = cdr.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    return read_struct(cdr);
  } catch (const Exception&) {
    return false;
  }
}

std::uint32_t payload_size(Representation representation,
                           const std::function<std::size_t(CdrSizeCalculator&, std::size_t&)>& struct_size) {
  try {
    CdrSizeCalculator calculator(cdr_version(representation));
    std::size_t alignment = 0;
    return static_cast<std::uint32_t>(struct_size(calculator, alignment)) + 4;
  } catch (const Exception&) {
    return 0;
  }
}

}  // namespace Talvex::detail
