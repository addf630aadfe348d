#pragma once
// Whether a device's JSON reply is taken as its answer, and the reading every worker's
// replies share.

#include "base/flat_json.h"

#include <json/json.h>

#include <cstddef>
#include <string>

// Nothing when the reply is one complete object (read into `document`), followed by
// nothing but white space and zero bytes; otherwise why it is refused: "cut at the
// receive buffer" for a reply that filled the device's reply buffer, "bytes after the
// document", "not a document", "a member given twice" or "not an object" (null, a
// number, an array: no answer of any device).
const char* refuse_json_reply(const std::string& reply, Json::Value& document);

// The reply's members when refuse_json_reply would take it and read_flat_object can
// read it (base/flat_json.h); false when refuse_json_reply has to decide.
bool read_flat_reply(const std::string& reply, Json::FlatMember (&members)[Json::kFlatMembers], std::size_t& count);

// A JSON reply read by `read` (Json::Value to the response) once refuse_json_reply takes
// it: nullptr, or why it is refused ("a value of the wrong kind" when `read` throws).
template <class Response, class Read>
const char* read_reply_document(const std::string& reply, Read read, Response& response) {
  Json::Value document;
  if (const char* refused = refuse_json_reply(reply, document)) return refused;
  try {
    response = read(document);
  } catch (const Json::Exception&) {
    return "a value of the wrong kind";
  }
  return nullptr;
}

// A big-endian IEEE single at `offset` of a binary reply, taken bit for bit.
float big_endian_float(const std::string& bytes, std::size_t offset);
