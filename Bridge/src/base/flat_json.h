#pragma once
// Device documents without a Json::Value: the text of numbers exactly as the compact
// writer (write_compact) prints them, and a reader of the flat objects devices reply
// with that says "don't know" for everything else, so that parse_reply decides those.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Json {

// Appends a real as write_compact prints it: six significant digits, ".0" when it
// would look like an integer, and the writer's texts for NaN and the infinities.
void append_real(std::string& out, double value);
// Appends an integer as write_compact prints it: its decimal digits.
void append_integer(std::string& out, std::int64_t value);

// One member's value, as jsoncpp would hold it after parse_reply: a Real only for a
// number written with a point or an exponent. Text points into the reply. Plain, so
// that the reader's array of members costs nothing until a member is read into it;
// FlatValue{} is a null.
struct FlatValue {
  enum class Kind { Null, Boolean, Integer, Real, String };
  Kind kind;
  bool boolean;
  std::int64_t integer;
  double real;
  const char* text;
  std::size_t length;
};

struct FlatMember {
  const char* key;
  std::size_t key_length;
  FlatValue value;
};

// The most members a reply may have to be read here.
constexpr std::size_t kFlatMembers = 32;

// Reads [begin, end) when parse_reply would take it as a document without a problem,
// and the document is an object of at most kFlatMembers members, each a string
// without escapes or control characters, true, false, null, an integer of at most 18
// digits or a real in strict JSON form, with no comments. False otherwise, when
// nothing is known: the reply may still be good, and parse_reply tells.
bool read_flat_object(const char* begin, const char* end, FlatMember (&members)[kFlatMembers], std::size_t& count);

}  // namespace Json
