/*
 * Builds the JSON by recursion over each struct's member table, so a member added to the message
 * appears without a change here.
 */
#include "status_json.h"

#include <type_traits>
#include <vector>

#include "values.h"

namespace bridgectl {

namespace {

// Declared ahead because the vector overload calls it for struct elements, such as the devices.
template <class Value>
std::string json_text(const Value& value);

template <class Element>
std::string json_text(const std::vector<Element>& elements) {
  std::string text = "[";
  for (const Element& element : elements) text += (text.size() > 1 ? "," : "") + json_text(element);
  return text + "]";
}

// A struct through its member table, anything else as a single value.
template <class Value>
std::string json_text(const Value& value) {
  if constexpr (Talvex::is_struct<Value>::value) {
    std::string text = "{";
    Talvex::for_each_member<Value>([&](std::uint32_t id, const auto& member) {
      // Relies on member ids starting at 0 in table order: only the first member goes without a
      // comma.
      if (id > 0) text += ",";
      text += json_value(std::string(member.name)) + ":" + json_text(value.*member.field);
    });
    return text + "}";
  } else {
    return json_value(value);
  }
}

}  // namespace

std::string status_json(const Talvex::BridgeStatus& status) { return json_text(status); }

}  // namespace bridgectl
