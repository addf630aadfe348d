#pragma once
// Whether a device's JSON reply is taken as its answer.

#include <json/json.h>

#include <string>

// Nothing when the reply is one complete object (read into `document`), followed by
// nothing but white space and zero bytes; otherwise why it is refused: "cut at the
// receive buffer" for a reply that filled the device's reply buffer, "bytes after the
// document", "not a document", "a member given twice" or "not an object" (null, a
// number, an array: no answer of any device).
const char* refuse_json_reply(const std::string& reply, Json::Value& document);
