#pragma once
// Whether a device's JSON reply is taken as its answer.

#include <json/json.h>

#include <string>

// Nothing when the reply is one complete document (read into `document`), followed by
// nothing but white space and zero bytes; otherwise why it is refused: "cut at the
// receive buffer" for a reply that filled the device's reply buffer, "bytes after the
// document" or "not a document".
const char* refuse_json_reply(const std::string& reply, Json::Value& document);
