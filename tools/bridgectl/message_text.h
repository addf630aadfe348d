#pragma once
// Request fields and response text of any Talvex message, driven by the struct's
// member table: one template for every struct, nested ones and sequences included.

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "dds/Talvex.h"
#include "values.h"

namespace bridgectl {

struct FieldInfo {
  std::string name;
  std::string type;
};

enum class FieldResult { ok, unknown_field, bad_value };

namespace detail {
// The routing member: given on the command line by position, never as a field.
inline bool is_target(const char* name) { return std::string(name) == "target"; }

// How a member's type is named: a sequence is an array, a nested struct an object.
template <class Value>
const char* type_name() {
  if constexpr (Talvex::is_sequence<Value>::value) {
    return "array";
  } else if constexpr (Talvex::is_struct<Value>::value) {
    return "object";
  } else {
    return TypeName<Value>::value;
  }
}
}  // namespace detail

// The members a user may set, in declaration order.
template <class Request>
std::vector<FieldInfo> request_fields() {
  std::vector<FieldInfo> fields;
  Talvex::for_each_member<Request>([&fields](std::uint32_t, const auto& member) {
    using Value = typename std::decay_t<decltype(member)>::value_type;
    if (!detail::is_target(member.name)) fields.push_back({member.name, detail::type_name<Value>()});
  });
  return fields;
}

// Every member of a response, in declaration order.
template <class Response>
std::vector<FieldInfo> response_fields() {
  std::vector<FieldInfo> fields;
  Talvex::for_each_member<Response>([&fields](std::uint32_t, const auto& member) {
    using Value = typename std::decay_t<decltype(member)>::value_type;
    fields.push_back({member.name, detail::type_name<Value>()});
  });
  return fields;
}

// Sets one member from its text; the request is unchanged unless the result is ok.
template <class Request>
FieldResult set_request_field(Request& request, const std::string& name, const std::string& text) {
  FieldResult result = FieldResult::unknown_field;
  Talvex::for_each_member<Request>([&](std::uint32_t, const auto& member) {
    if (detail::is_target(member.name) || name != member.name) return;
    typename std::decay_t<decltype(member)>::value_type value{};
    result = parse_value(text, value) ? FieldResult::ok : FieldResult::bad_value;
    if (result == FieldResult::ok) request.*member.field = value;
  });
  return result;
}

template <class Message>
std::string to_json_line(const Message& message);

namespace detail {
// A member's JSON: a nested struct as an object, a sequence as an array, any other
// value as json_value writes it.
template <class Value>
std::string json_member(const Value& value) {
  if constexpr (Talvex::is_struct<Value>::value) {
    return to_json_line(value);
  } else if constexpr (Talvex::is_sequence<Value>::value) {
    std::string text = "[";
    for (const auto& element : value) text += (text.size() > 1 ? "," : "") + json_member(element);
    return text + "]";
  } else {
    return json_value(value);
  }
}
}  // namespace detail

// One line of JSON with every member in declaration order, without a line feed.
template <class Message>
std::string to_json_line(const Message& message) {
  std::string line = "{";
  Talvex::for_each_member<Message>([&](std::uint32_t id, const auto& member) {
    if (id > 0) line += ",";
    line += json_value(std::string(member.name)) + ":" + detail::json_member(message.*member.field);
  });
  return line + "}";
}

// One line of JSON with the members called `names`, in that order, without a line feed.
template <class Message>
std::string to_json_line(const Message& message, const std::vector<std::string>& names) {
  std::string line = "{";
  for (const std::string& name : names) {
    Talvex::for_each_member<Message>([&](std::uint32_t, const auto& member) {
      if (name != member.name) return;
      if (line.size() > 1) line += ",";
      line += json_value(name) + ":" + detail::json_member(message.*member.field);
    });
  }
  return line + "}";
}

// Two columns, member names left-aligned, one line (with its line feed) per member.
template <class Message>
std::string to_table(const Message& message) {
  size_t width = 0;
  Talvex::for_each_member<Message>(
      [&width](std::uint32_t, const auto& member) { width = std::max(width, std::string(member.name).size()); });
  std::string table;
  Talvex::for_each_member<Message>([&](std::uint32_t, const auto& member) {
    const std::string name = member.name;
    table += name + std::string(width + 2 - name.size(), ' ') + plain_value(message.*member.field) + "\n";
  });
  return table;
}

}  // namespace bridgectl
