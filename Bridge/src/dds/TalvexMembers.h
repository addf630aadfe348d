#pragma once
// Member tables of the Talvex message structs: each struct lists its members once,
// in declaration order (the member id is the position), and the type support walks
// that list to serialize, deserialize, size and describe the struct. A member may be
// another such struct, or a sequence of them, bounded or not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Talvex {

template <class Struct, class Value>
struct Member {
  using value_type = Value;
  const char* name;
  Value Struct::*field;
};

template <class Struct, class Value>
constexpr Member<Struct, Value> member(const char* name, Value Struct::*field) {
  return {name, field};
}

// A struct with a member table.
template <class Value, class = void>
struct is_struct : std::false_type {};
template <class Value>
struct is_struct<Value, std::void_t<decltype(Value::members())>> : std::true_type {};

// An IDL sequence with at most Bound elements.
template <class Element, std::size_t Bound>
struct BoundedSequence : std::vector<Element> {
  static constexpr std::size_t bound = Bound;
  using std::vector<Element>::vector;
};

// An IDL sequence; `bound` 0 when it has none.
template <class Value>
struct is_sequence : std::false_type {};
template <class Element>
struct is_sequence<std::vector<Element>> : std::true_type {
  static constexpr std::size_t bound = 0;
};
template <class Element, std::size_t Bound>
struct is_sequence<BoundedSequence<Element, Bound>> : std::true_type {
  static constexpr std::size_t bound = Bound;
};

// The XCDR2 worst case of a struct's encoding: its delimiter header and its members,
// padded to 4. Strings count as 255 characters, sequences as empty.
template <class Struct>
constexpr std::size_t struct_max_size();

// What the type support needs to know about each IDL type a member can have:
// the registry name of its type identifier (primitives and strings) and its XCDR2
// worst-case size.
template <class Value, class = void>
struct MemberType;

template <>
struct MemberType<std::string> {
  static constexpr const char* identifier_name = "anonymous_string_unbounded";
  // An unbounded string is counted as 255 characters, its zero and its length.
  static constexpr std::size_t max_size = 4 + 255 + 1;
  static constexpr std::size_t alignment = 4;
};
template <>
struct MemberType<bool> {
  static constexpr const char* identifier_name = "_bool";
  static constexpr std::size_t max_size = 1;
  static constexpr std::size_t alignment = 1;
};
template <>
struct MemberType<float> {
  static constexpr const char* identifier_name = "_float";
  static constexpr std::size_t max_size = 4;
  static constexpr std::size_t alignment = 4;
};
template <>
struct MemberType<std::int32_t> {
  static constexpr const char* identifier_name = "_int32_t";
  static constexpr std::size_t max_size = 4;
  static constexpr std::size_t alignment = 4;
};
template <>
struct MemberType<std::uint32_t> {
  static constexpr const char* identifier_name = "_uint32_t";
  static constexpr std::size_t max_size = 4;
  static constexpr std::size_t alignment = 4;
};
template <>
struct MemberType<std::uint64_t> {
  static constexpr const char* identifier_name = "_uint64_t";
  static constexpr std::size_t max_size = 8;
  // XCDR2 aligns 8-byte values to 4.
  static constexpr std::size_t alignment = 4;
};

template <class Nested>
struct MemberType<Nested, std::enable_if_t<is_struct<Nested>::value>> {
  static constexpr std::size_t max_size = struct_max_size<Nested>();
  static constexpr std::size_t alignment = 4;
};
template <class Element>
struct MemberType<std::vector<Element>> {
  // The delimiter header and the length.
  static constexpr std::size_t max_size = 8;
  static constexpr std::size_t alignment = 4;
};
template <class Element, std::size_t Bound>
struct MemberType<BoundedSequence<Element, Bound>> : MemberType<std::vector<Element>> {};

// Calls visit(member_id, member) for every member of Struct, in order.
template <class Struct, class Visitor>
constexpr void for_each_member(Visitor&& visit) {
  constexpr auto members = Struct::members();
  std::apply(
      [&](const auto&... each) {
        std::uint32_t id = 0;
        (visit(id++, each), ...);
      },
      members);
}

template <class Struct>
constexpr std::uint32_t member_count() {
  return static_cast<std::uint32_t>(std::tuple_size_v<decltype(Struct::members())>);
}

template <class Struct>
constexpr std::size_t struct_max_size() {
  std::size_t size = 4;
  for_each_member<Struct>([&size](std::uint32_t, const auto& member) {
    using Traits = MemberType<typename std::decay_t<decltype(member)>::value_type>;
    size += (Traits::alignment - size % Traits::alignment) % Traits::alignment;
    size += Traits::max_size;
  });
  return size + (4 - size % 4) % 4;
}

}  // namespace Talvex
