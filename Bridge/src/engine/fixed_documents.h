#pragma once
// The request documents and replies of the mapping tables (message_mapping.h) without
// a Json::Value per exchange. The writer gives the compact writer's bytes; the reader
// gives response_from_reply's values for the flat replies that read_flat_object takes
// and whose values convert without raising, and "don't know" for every other reply,
// which jsoncpp then reads or refuses as before.

#include "base/flat_json.h"
#include "base/json.h"
#include "engine/reply_check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fixed_detail {

inline void append_value(std::string& out, bool value) { out += value ? "true" : "false"; }
inline void append_value(std::string& out, float value) { Json::append_real(out, static_cast<double>(value)); }
inline void append_value(std::string& out, std::int32_t value) { Json::append_integer(out, value); }

// The conversions of mapping_detail::read_reply; false where jsoncpp raises, and for
// a string read as an integer (strtol's rule stays jsoncpp's).
using Kind = Json::FlatValue::Kind;

inline bool take_value(const Json::FlatValue& value, float& out) {
  switch (value.kind) {
    case Kind::Null: out = 0.0f; return true;
    case Kind::Boolean: out = value.boolean ? 1.0f : 0.0f; return true;
    case Kind::Integer: out = static_cast<float>(value.integer); return true;
    case Kind::Real: out = static_cast<float>(value.real); return true;
    case Kind::String: break;
  }
  return false;
}

template <class Integer>
bool take_integer(const Json::FlatValue& value, Integer& out) {
  constexpr auto low = std::numeric_limits<Integer>::min();
  constexpr auto high = std::numeric_limits<Integer>::max();
  switch (value.kind) {
    case Kind::Null: out = 0; return true;
    case Kind::Boolean: out = value.boolean ? 1 : 0; return true;
    case Kind::Integer:
      if (value.integer < static_cast<std::int64_t>(low) || value.integer > static_cast<std::int64_t>(high)) return false;
      out = static_cast<Integer>(value.integer);
      return true;
    case Kind::Real:
      // jsoncpp's range test, then truncation toward zero.
      if (!(value.real >= static_cast<double>(low) && value.real <= static_cast<double>(high))) return false;
      out = static_cast<Integer>(value.real);
      return true;
    case Kind::String: break;
  }
  return false;
}
inline bool take_value(const Json::FlatValue& value, std::int32_t& out) { return take_integer(value, out); }
inline bool take_value(const Json::FlatValue& value, std::uint32_t& out) { return take_integer(value, out); }

inline bool take_value(const Json::FlatValue& value, std::string& out) {
  out.clear();
  switch (value.kind) {
    case Kind::Null: return true;
    case Kind::Boolean: out = value.boolean ? "true" : "false"; return true;
    case Kind::Integer: Json::append_integer(out, value.integer); return true;
    case Kind::Real: Json::append_real(out, value.real); return true;
    case Kind::String: out.assign(value.text, value.length); return true;
  }
  return false;
}

// The value of `key` in the members read; null when the reply does not give it.
inline const Json::FlatValue& member_value(const Json::FlatMember* members, std::size_t count, const char* key) {
  static const Json::FlatValue absent{};
  const std::size_t length = std::strlen(key);
  for (std::size_t i = 0; i < count; ++i) {
    if (members[i].key_length == length && std::memcmp(members[i].key, key, length) == 0) return members[i].value;
  }
  return absent;
}

}  // namespace fixed_detail

// The request document of a mapping (Mapping::method, path and request_fields) as
// request_document and the compact writer make it: members in the writer's byte
// order of keys, the constant texts made once by the writer itself.
template <class Mapping, class Request>
class FixedRequestWriter {
 public:
  FixedRequestWriter() {
    struct Entry {
      std::string key;
      std::string constant;  // the value's text when it is no request member
      Append append;
    };
    std::vector<Entry> entries{{"method", Json::write_compact(Json::Value(Mapping::method)), nullptr},
                               {"reqTarget", Json::write_compact(Json::Value(Mapping::path)), nullptr}};
    add_fields(entries, std::make_index_sequence<std::tuple_size_v<decltype(Mapping::request_fields)>>());
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::string text = "{";
    for (const Entry& entry : entries) {
      if (&entry != &entries.front()) text += ',';
      text += Json::write_compact(Json::Value(entry.key)) + ":";
      if (entry.append == nullptr) {
        text += entry.constant;
      } else {
        pieces_.push_back({std::move(text), entry.append});
        text.clear();
      }
    }
    tail_ = text + "}";
  }

  std::string write(const Request& request) const {
    std::string out;
    out.reserve(160);
    for (const Piece& piece : pieces_) {
      out += piece.text;
      piece.append(out, request);
    }
    out += tail_;
    return out;
  }

 private:
  using Append = void (*)(std::string&, const Request&);
  // The constant text before a request member's value, and the member's writer.
  struct Piece {
    std::string text;
    Append append;
  };

  template <std::size_t I>
  static void append_field(std::string& out, const Request& request) {
    fixed_detail::append_value(out, request.*(std::get<I>(Mapping::request_fields).member));
  }
  template <class Entries, std::size_t... I>
  static void add_fields(Entries& entries, std::index_sequence<I...>) {
    (entries.push_back({std::get<I>(Mapping::request_fields).key, std::string(), &append_field<I>}), ...);
  }

  std::vector<Piece> pieces_;
  std::string tail_;
};

// response_from_reply without a document: true with `response` filled when the reply
// is one that read_flat_reply takes and every read value converts; false, with
// `response` untouched, when jsoncpp has to decide.
template <class Response, class Request, class... Fields>
bool fixed_response_from_reply(const Request& request, const std::string& reply, const std::tuple<Fields...>& fields,
                               Response& response) {
  Json::FlatMember members[Json::kFlatMembers];
  std::size_t count = 0;
  if (!read_flat_reply(reply, members, count)) return false;
  Response read{};
  read.source = request.target;
  bool converted = true;
  const auto take = [&](const auto& f) {
    converted = converted && fixed_detail::take_value(fixed_detail::member_value(members, count, f.key), read.*(f.member));
  };
  std::apply([&](const auto&... f) { (take(f), ...); }, fields);
  if (!converted) return false;
  response = std::move(read);
  return true;
}
