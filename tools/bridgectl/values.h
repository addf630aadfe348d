#pragma once
// Text forms of single message values: parsing what a user types for a request field,
// and writing a response value as JSON or as plain text.

#include <cstdint>
#include <string>

namespace bridgectl {

// How a value type is named in help texts.
template <class Value>
struct TypeName;
template <>
struct TypeName<bool> {
  static constexpr const char* value = "bool";
};
template <>
struct TypeName<float> {
  static constexpr const char* value = "float";
};
template <>
struct TypeName<std::int32_t> {
  static constexpr const char* value = "int32";
};
template <>
struct TypeName<std::uint32_t> {
  static constexpr const char* value = "uint32";
};
template <>
struct TypeName<std::uint64_t> {
  static constexpr const char* value = "uint64";
};
template <>
struct TypeName<std::string> {
  static constexpr const char* value = "string";
};

// False when the text is not a complete value of that type or is out of its range.
// bool: true/false/1/0; float: a finite decimal number; int32: decimal or 0x-hex.
bool parse_value(const std::string& text, bool& value);
bool parse_value(const std::string& text, float& value);
bool parse_value(const std::string& text, std::int32_t& value);
bool parse_value(const std::string& text, std::string& value);

// JSON text: strings quoted, with quotes, backslashes and control characters escaped
// (other bytes are passed through as they are); floats in their shortest exact form, and
// null for a float that is not finite (JSON has no NaN or infinity).
std::string json_value(const std::string& value);
std::string json_value(bool value);
std::string json_value(float value);
std::string json_value(std::int32_t value);
std::string json_value(std::uint32_t value);
std::string json_value(std::uint64_t value);

// The same without quotes, for tables; non-finite floats as nan, inf, -inf.
std::string plain_value(const std::string& value);
std::string plain_value(float value);
template <class Value>
std::string plain_value(Value value) {
  return json_value(value);
}

}  // namespace bridgectl
