/*
 * Decides whether a device's JSON reply is accepted, by a full parse that gives a reason or a
 * quick flat read that gives only success, and builds floats from binary replies. Both JSON paths
 * test the length first, so neither takes a reply that filled the buffer.
 */
#include "engine/reply_check.h"

#include "base/json.h"
#include "devices/device_instance.h"

#include <cstdint>
#include <cstring>

const char* refuse_json_reply(const std::string& reply, Json::Value& document) {
  // A reply as long as the reply buffer may have lost its end there.
  if (reply.size() >= DeviceInstance::kReplyCapacity) return "cut at the receive buffer";
  switch (Json::parse_reply(reply, document)) {
    case Json::ReplyProblem::None:
      return document.isObject() ? nullptr : "not an object";
    case Json::ReplyProblem::BytesAfterDocument:
      return "bytes after the document";
    case Json::ReplyProblem::DuplicateMember:
      return "a member given twice";
    case Json::ReplyProblem::NotADocument:
      break;
  }
  return "not a document";
}

bool read_flat_reply(const std::string& reply, Json::FlatMember (&members)[Json::kFlatMembers], std::size_t& count) {
  if (reply.size() >= DeviceInstance::kReplyCapacity) return false;
  return Json::read_flat_object(reply.data(), reply.data() + reply.size(), members, count);
}

float big_endian_float(const std::string& bytes, std::size_t offset) {
  std::uint32_t bits = 0;
  // The cast keeps bytes from 0x80 up from sign-extending over earlier ones: 3F 80 00 00 gives
  // 1.0.
  for (std::size_t i = 0; i < 4; ++i) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + i]);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
