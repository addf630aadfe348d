/*
 * Builds, prints and compares samples of a struct by walking its members with
 * Talvex::for_each_member and choosing a branch by member type at compile time. Filling, printing
 * and comparing recurse into nested structs and sequence elements, whose elements are taken to be
 * structs. A test can fill a sample, hand its text to a peer and compare what comes back member by
 * member. No state is kept, so equal arguments give equal samples.
 */
#pragma once
// Test samples of the Talvex structs: a filled sample of any struct, its text in the
// peer's "name=value;..." form, and member-wise equality. Struct members and sequences
// of structs are handled as their elements are.

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "dds/Talvex.h"
#include "dds/TalvexPubSubTypes.h"

namespace talvex_samples {

// Every member differs from its default and from the other members; numbers of nested
// structs and sequence elements differ by `salt` as well.
template <class Struct>
Struct filled(const std::string& text_prefix = "v", std::uint32_t salt = 0) {
  Struct sample;
  Talvex::for_each_member<Struct>([&](std::uint32_t member_id, const auto& member) {
    const std::uint32_t id = member_id + salt;
    auto& value = sample.*member.field;
    using Value = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, std::string>) {
      value = text_prefix + "-" + member.name;
    } else if constexpr (std::is_same_v<Value, bool>) {
      value = true;
    } else if constexpr (std::is_same_v<Value, float>) {
      // Steps of a half from -1.25 are exact in binary and miss zero: id 2 gives -0.25, id 3 gives
      // 0.25.
      value = -1.25f + static_cast<float>(id) * 0.5f;
    } else if constexpr (Talvex::is_struct<Value>::value) {
      // Each member passes on its own block of 32 numbers, member 0 salt + 32 and member 1 salt +
      // 64, which keeps nested numbers apart while a struct has at most 32 members.
      value = filled<Value>(text_prefix + "-" + member.name, salt + 32 * (member_id + 1));
    } else if constexpr (Talvex::is_sequence<Value>::value) {
      // Two elements that differ from each other.
      value = {filled<typename Value::value_type>(text_prefix + "-first", salt + 1000),
               filled<typename Value::value_type>(text_prefix + "-second", salt + 2000)};
    } else if constexpr (std::is_same_v<Value, std::int32_t>) {
      value = -100000 - static_cast<std::int32_t>(id);
    } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
      // Beyond the signed 32-bit range, so a mix-up of the two types shows.
      value = 4000000000u + id;
    } else {
      // The base has eight different bytes, so a wrong byte order shows.
      value = 0x0102030405060708ull + id;
    }
  });
  return sample;
}

template <class Struct>
std::string to_text(const Struct& sample) {
  std::string text;
  Talvex::for_each_member<Struct>([&](std::uint32_t id, const auto& member) {
    const auto& value = sample.*member.field;
    using Value = std::decay_t<decltype(value)>;
    std::string rendered;
    if constexpr (std::is_same_v<Value, std::string>) {
      rendered = value;
    } else if constexpr (std::is_same_v<Value, bool>) {
      rendered = value ? "1" : "0";
    } else if constexpr (Talvex::is_struct<Value>::value) {
      rendered = "{" + to_text(value) + "}";
    } else if constexpr (Talvex::is_sequence<Value>::value) {
      // No elements give "[]", two give "[{...},{...}]".
      for (const auto& element : value) rendered += (rendered.empty() ? "{" : ",{") + to_text(element) + "}";
      rendered = "[" + rendered + "]";
    } else if constexpr (std::is_same_v<Value, float>) {
      char number[64];
      // Nine significant digits bring any finite float back exactly; std::to_string would stop at
      // six decimals.
      snprintf(number, sizeof number, "%.9g", static_cast<double>(value));
      rendered = number;
    } else {
      rendered = std::to_string(value);
    }
    text += (id == 0 ? "" : ";") + std::string(member.name) + "=" + rendered;
  });
  return text;
}

// Declared ahead because equal_values() and equal() call each other.
template <class Struct>
bool equal(const Struct& a, const Struct& b);

template <class Value>
bool equal_values(const Value& a, const Value& b) {
  if constexpr (Talvex::is_struct<Value>::value) {
    return equal(a, b);
  } else if constexpr (Talvex::is_sequence<Value>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!equal(a[i], b[i])) return false;
    }
    return true;
  } else {
    // Floats compare by ==, so a NaN is unequal even to itself.
    return a == b;
  }
}

template <class Struct>
bool equal(const Struct& a, const Struct& b) {
  bool same = true;
  Talvex::for_each_member<Struct>(
      [&](std::uint32_t, const auto& member) { same = same && equal_values(a.*member.field, b.*member.field); });
  return same;
}

}  // namespace talvex_samples
