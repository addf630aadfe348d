#include "base/printable_text.h"

#include <cstdio>

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at `at` of two bytes or more, or 0: the
// shortest form only, no surrogates, nothing above U+10FFFF.
size_t multibyte_length(std::string_view text, size_t at) {
  struct Lead {
    unsigned char first, last;  // the lead bytes of this row
    size_t length;
    unsigned char second_low, second_high;  // the bytes allowed after them
  };
  static constexpr Lead kLeads[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  const auto lead = static_cast<unsigned char>(text[at]);
  for (const Lead& row : kLeads) {
    if (lead < row.first || lead > row.last) continue;
    if (text.size() - at < row.length) return 0;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    if (second < row.second_low || second > row.second_high) return 0;
    for (size_t i = 2; i < row.length; ++i) {
      if (!continuation(static_cast<unsigned char>(text[at + i]))) return 0;
    }
    return row.length;
  }
  return 0;
}

std::string hex_escape(unsigned char byte) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  return escaped;
}

// How the bytes at `at` print, and how many of them that takes.
std::string piece_at(std::string_view text, size_t at, size_t& taken) {
  const auto byte = static_cast<unsigned char>(text[at]);
  taken = 1;
  switch (byte) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (byte >= 0x20 && byte < 0x7F) return std::string(1, static_cast<char>(byte));
  const size_t length = byte >= 0x80 ? multibyte_length(text, at) : 0;
  // U+0080 to U+009F are control characters too.
  const bool c1_control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
  if (length == 0 || c1_control) return hex_escape(byte);
  taken = length;
  return std::string(text.substr(at, length));
}

}  // namespace

std::string printable_text(std::string_view text, size_t bound) {
  std::string out;
  out.reserve(text.size() < bound ? text.size() : bound);
  size_t at = 0;
  while (at < text.size()) {
    size_t taken = 0;
    const std::string piece = piece_at(text, at, taken);
    if (out.size() + piece.size() > bound) {
      out += "... (" + std::to_string(text.size() - at) + " more bytes)";
      break;
    }
    out += piece;
    at += taken;
  }
  return out;
}
