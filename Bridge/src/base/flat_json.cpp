/*
 * Prints numbers for device documents and reads flat reply objects in one pass, without building a
 * Json::Value. read_flat_object trims the end of the reply and lets a FlatScanner fill the
 * caller's array, with keys and texts left as pointers into the reply, so the reply must outlive
 * the members. Whatever the scanner does not recognise makes it give up with false. The array and
 * `count` may then be partly filled and mean nothing.
 */
#include "base/flat_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace Json {

// 5.0 prints as "5" and becomes "5.0", while "0.1" and "1e+20" already show that they are reals.
// The text for an infinity is a number too large for a double.
void append_real(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "null" : (value < 0 ? "-1e+9999" : "1e+9999");
    return;
  }
  // %.6g, as the writer prints it, in at most "-1.23457e-308".
  char text[32];
  // to_chars ignores the locale, so the point searched for below is '.' everywhere. It writes no
  // terminating zero, hence the length taken from printed.ptr.
  const auto printed = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  const std::size_t length = static_cast<std::size_t>(printed.ptr - text);
  out.append(text, length);
  if (std::memchr(text, '.', length) == nullptr && std::memchr(text, 'e', length) == nullptr) out += ".0";
}

void append_integer(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char text[24];
  const auto printed = std::to_chars(text, text + sizeof text, value);
  out.append(text, static_cast<std::size_t>(printed.ptr - text));
}

namespace {

// The reader's white space; anything else between tokens, a comment among them,
// is left to parse_reply.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Good for one object() call: a refusal leaves p_ where it stopped, with no way back. take() moves
// only on a match, so it also serves to test for optional characters.
class FlatScanner {
 public:
  FlatScanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool object(FlatMember (&members)[kFlatMembers], std::size_t& count) {
    count = 0;
    skip_blanks();
    if (!take('{')) return false;
    skip_blanks();
    if (take('}')) return at_end();
    for (;;) {
      // Checked before the slot is touched, so a 33rd member ends the scan instead of being
      // written past the array.
      if (count == kFlatMembers) return false;
      FlatMember& member = members[count];
      if (!string(member.key, member.key_length)) return false;
      // The new key already stands in members[count], though `count` does not include it yet.
      if (is_duplicate(members, count)) return false;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      if (!value(member.value)) return false;
      ++count;
      skip_blanks();
      if (take('}')) return at_end();
      if (!take(',')) return false;
      // After a comma the loop demands a key, so {"a":1,} fails at the '}'.
      skip_blanks();
    }
  }

 private:
  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    skip_blanks();
    return p_ == end_;
  }
  // Does not look at what follows the word: in "truex" the x is refused by object(), which wants a
  // comma or a brace.
  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }

  // A string whose bytes are its value: no escape, no control character.
  bool string(const char*& text, std::size_t& length) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      // As a signed char, a UTF-8 byte from 0x80 up would be negative and be refused as a control
      // character.
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    text = start;
    length = static_cast<std::size_t>(p_ - start);
    ++p_;
    return true;
  }

  // Comparing bytes is enough because string() admits no escapes, so a name cannot be spelled in
  // two ways.
  static bool is_duplicate(const FlatMember (&members)[kFlatMembers], std::size_t count) {
    const FlatMember& added = members[count];
    for (std::size_t i = 0; i < count; ++i) {
      if (members[i].key_length == added.key_length &&
          std::memcmp(members[i].key, added.key, added.key_length) == 0) {
        return true;
      }
    }
    return false;
  }

  bool value(FlatValue& out) {
    // The caller's array may be uninitialised. The reset also supplies what the cases below leave
    // unset: the Null kind for null and `boolean` false for false.
    out = FlatValue{};
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        out.kind = FlatValue::Kind::String;
        return string(out.text, out.length);
      case 't':
        out.kind = FlatValue::Kind::Boolean;
        out.boolean = true;
        return literal("true", 4);
      case 'f':
        out.kind = FlatValue::Kind::Boolean;
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default:
        // A nested object or array ends up here too and is refused for want of a digit.
        return number(out);
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(FlatValue& out) {
    const char* start = p_;
    const bool negative = take('-');
    const char* digits = p_;
    // No leading zero: "01" is the reader's.
    if (!take('0') && !skip_digits()) return false;
    const char* digits_end = p_;
    bool real = false;
    if (take('.')) {
      if (!skip_digits()) return false;
      real = true;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!skip_digits()) return false;
      real = true;
    }
    if (real) {
      out.kind = FlatValue::Kind::Real;
      // Converts from the sign onwards. A number beyond a double's range, such as 1e999, gives an
      // error code and is left to parse_reply.
      const auto read = std::from_chars(start, p_, out.real);
      return read.ec == std::errc() && read.ptr == p_ && std::isfinite(out.real);
    }
    // Eighteen digits always fit; longer integers may not, and are the reader's.
    if (digits_end - digits > 18) return false;
    // `digits` starts after the sign, so the sign does not count towards the eighteen, and neither
    // the sum nor its negation can overflow.
    std::int64_t magnitude = 0;
    for (const char* d = digits; d != digits_end; ++d) magnitude = magnitude * 10 + (*d - '0');
    out.kind = FlatValue::Kind::Integer;
    out.integer = negative ? -magnitude : magnitude;
    return true;
  }

  bool skip_digits() {
    const char* start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// A reply of nothing but blanks and zero bytes shrinks to an empty range, which the scanner
// refuses for lack of a '{'.
bool read_flat_object(const char* begin, const char* end, FlatMember (&members)[kFlatMembers], std::size_t& count) {
  // parse_reply's trimming of what firmware may send after the document.
  while (end != begin && (is_blank(end[-1]) || end[-1] == '\0')) --end;
  return FlatScanner(begin, end).object(members, count);
}

}  // namespace Json
