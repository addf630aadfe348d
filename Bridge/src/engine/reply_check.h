#pragma once
// Whether a device's JSON reply is taken as its answer.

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
