#pragma once
// How a request kind maps onto device documents: the request members written into
// the request document, and the reply keys read into the response, as tables.

#include "base/json.h"
#include "recording/recording_format.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>

// A message member and the document key of the same name.
template <class Message, class Value>
struct Field {
  const char* key;
  Value Message::*member;
};

template <class Message, class Value>
constexpr Field<Message, Value> field(const char* key, Value Message::*member) {
  return {key, member};
}

namespace mapping_detail {

inline Json::Value document_value(bool value) { return Json::Value(value); }
inline Json::Value document_value(float value) { return Json::Value(static_cast<double>(value)); }
inline Json::Value document_value(std::int32_t value) { return Json::Value(value); }

// A real request member that is not a finite number has no text a device can take.
inline bool is_sendable(float value) { return std::isfinite(value); }
template <class Value>
bool is_sendable(const Value&) {
  return true;
}

// Why a response member, as converted from a reply, is no value the bridge can vouch
// for, or nullptr: a real that its float cannot hold (NaN, infinite, or beyond the
// float's range, as 1e39), a text that is not UTF-8.
inline const char* unvouched(float value) { return std::isfinite(value) ? nullptr : "is not a finite number"; }
inline const char* unvouched(const std::string& value) { return is_valid_utf8(value) ? nullptr : "is not UTF-8 text"; }
template <class Value>
const char* unvouched(const Value&) {
  return nullptr;
}

// Reply conversions; a value of the wrong kind raises Json::LogicError.
inline void read_reply(const Json::Value& value, float& out) { out = value.asFloat(); }
inline void read_reply(const Json::Value& value, std::int32_t& out) { out = Json::to_int(value); }
inline void read_reply(const Json::Value& value, std::uint32_t& out) { out = Json::to_uint(value); }
inline void read_reply(const Json::Value& value, std::string& out) {
  // A real reads as the text the device writer would print for it.
  out = value.type() == Json::realValue ? Json::real_to_text(value.asDouble()) : value.asString();
}

}  // namespace mapping_detail

// {"method": method, "reqTarget": path, <key>: <request member>...}
template <class Request, class... Fields>
Json::Value request_document(const char* method, const char* path, const Request& request,
                             const std::tuple<Fields...>& fields) {
  Json::Value document(Json::objectValue);
  document["method"] = method;
  document["reqTarget"] = path;
  std::apply([&](const auto&... f) { ((document[f.key] = mapping_detail::document_value(request.*(f.member))), ...); },
             fields);
  return document;
}

// The key of the first request member in the table that cannot be sent (a real that
// is NaN or infinite), or nullptr.
template <class Request, class... Fields>
const char* unsendable_member(const Request& request, const std::tuple<Fields...>& fields) {
  const char* found = nullptr;
  std::apply(
      [&](const auto&... f) {
        ((found = (found == nullptr && !mapping_detail::is_sendable(request.*(f.member))) ? f.key : found), ...);
      },
      fields);
  return found;
}

// A response member that the bridge cannot vouch for, and why; no key when there is none.
struct UnvouchedMember {
  const char* key = nullptr;
  const char* why = nullptr;
};

// The first member of the reply table, in table order, whose value in the response
// cannot be published.
template <class Response, class... Fields>
UnvouchedMember unvouched_member(const Response& response, const std::tuple<Fields...>& fields) {
  UnvouchedMember found;
  const auto check = [&](const auto& f) {
    if (found.key != nullptr) return;
    if (const char* why = mapping_detail::unvouched(response.*(f.member))) found = {f.key, why};
  };
  std::apply([&](const auto&... f) { (check(f), ...); }, fields);
  return found;
}

// A response addressed from the request's target, filled from the reply keys in table
// order; missing keys leave their members at the defaults. Publishing stamps it with
// the reply's arrival.
template <class Response, class Request, class... Fields>
Response response_from_reply(const Request& request, const Json::Value& reply, const std::tuple<Fields...>& fields) {
  Response response{};
  response.source = request.target;
  std::apply([&](const auto&... f) { (mapping_detail::read_reply(reply[f.key], response.*(f.member)), ...); }, fields);
  return response;
}

// The "status" of a device's reply (a response's `status`) in which the device says it
// did not do what was asked: any text but "OK", when the reply has one. Such a reply is
// still the device's answer and is published.
inline bool status_refuses(const std::string& status) { return !status.empty() && status != "OK"; }
