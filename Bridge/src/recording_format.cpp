#include "recording_format.h"

#include <memory>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr const char* kHexKey = "hex";

// Length of the valid UTF-8 sequence at the start of [p, end), 0 when there is none.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;  // the range of the second byte, narrowed for the lead bytes
  unsigned char high = 0xBF;  // that would allow overlong forms, surrogates or > U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only spell ASCII in two
    // bytes, and 0xF5 upwards would pass U+10FFFF.
    return 0;
  }
  // The length test comes first, so that a sequence cut short by the end is refused before its
  // second byte is read.
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// Expects a length that utf8_sequence_length returned for these bytes. The lead keeps its low bits
// and each further byte adds six: E2 82 AC gives 2, then 0x82, then 0x20AC.
std::uint32_t code_point(const unsigned char* p, size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t value = p[0] & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  return value;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

// A valid UTF-8 text as the library's compact writer quotes it: the short escapes,
// \u00XX for other control characters, \uXXXX (a surrogate pair above U+FFFF) for
// every character outside ASCII.
void append_quoted_utf8(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out += '"';
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      // The caller has checked the text, so the length is never 0 here; with 0 the loop would not
      // move on.
      const size_t length = utf8_sequence_length(p, end);
      std::uint32_t value = code_point(p, length);
      if (value >= 0x10000) {
        // U+1F600 leaves 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
        // give DE00.
        value -= 0x10000;
        append_u_escape(out, 0xD800 + (value >> 10));
        append_u_escape(out, 0xDC00 + (value & 0x3FF));
      } else {
        append_u_escape(out, value);
      }
      p += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++p;
  }
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_quoted_utf8(out, text);
  } else {
    // Only a tag can get here (payloads of this kind are written as hex); it keeps the
    // text the dump always gave it.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    out += Json::writeString(builder, Json::Value(text.data(), text.data() + text.size()));
  }
}

void append_hex_payload(std::string& out, std::string_view bytes) {
  out += "{\"";
  out += kHexKey;
  out += "\":\"";
  for (const char byte : bytes) {
    // Where char is signed, a byte from 0x80 up would shift to a negative index without this cast.
    const auto b = static_cast<unsigned char>(byte);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  out += "\"}";
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The reader's errors, on one line.
bool parse_strictly(const std::string& text, Json::Value& value, std::string& error) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return true;
  error.clear();
  for (const char c : errors) {
    const bool blank = c == '\n' || c == ' ';
    // Runs of blanks and line feeds shrink to one space, and leading ones vanish because the error
    // is still empty.
    if (!blank || (!error.empty() && error.back() != ' ')) error += blank ? ' ' : c;
  }
  while (!error.empty() && error.back() == ' ') error.pop_back();
  return false;
}

// The end of the last complete item of an array whose text may stop anywhere, and
// whether the array was closed. Items are arrays, so an item ends where a bracket
// brings the nesting back to the top array's level.
struct Scan {
  bool opened = false;
  bool closed = false;
  size_t last_item_end = 0;
};

// Brackets inside strings do not count, so quotes and escapes are tracked too. In
// [["a","b",1],["c" the nesting returns to 1 at the first item's closing bracket, so last_item_end
// is 12 and the started second item is left out.
Scan scan_items(const std::string& text) {
  Scan scan;
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '[') return scan;
  scan.opened = true;
  // With no complete item the end stays just behind the opening bracket, so that closing the text
  // there gives an empty array.
  scan.last_item_end = start + 1;
  int depth = 1;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 1) scan.last_item_end = i + 1;
      if (depth == 0) {
        scan.closed = true;
        // Text behind the closing bracket is not looked at here; read_recording passes it on, and
        // the strict parser refuses it unless it is blank.
        return scan;
      }
    }
  }
  return scan;
}

bool read_item(const Json::Value& value, RecordedItem& item) {
  // The kinds are tested before the conversions, since asInt64 raises on a value it cannot
  // convert.
  if (!value.isArray() || value.size() != 3 || !value[0].isString() || !value[2].isInt64()) return false;
  item.tag = value[0].asString();
  item.timestamp = value[2].asInt64();
  return recorded_payload(value[1], item.payload);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

void append_recording_item(std::string& out, std::string_view tag, std::string_view payload,
                           std::int64_t timestamp, PayloadForm form) {
  out += '[';
  append_string(out, tag);
  out += ',';
  if (form == PayloadForm::Text && is_valid_utf8(payload)) {
    append_quoted_utf8(out, payload);
  } else {
    append_hex_payload(out, payload);
  }
  out += ',';
  out += std::to_string(timestamp);
  out += ']';
}

// Undoes both payload forms. On false, `bytes` may already hold what was decoded before the bad
// digit, so callers must not use it.
bool recorded_payload(const Json::Value& value, std::string& bytes) {
  if (value.isString()) {
    bytes = value.asString();
    return true;
  }
  if (!value.isObject() || value.size() != 1 || !value[kHexKey].isString()) return false;
  const std::string hex = value[kHexKey].asString();
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

Recording read_recording(const std::string& text) {
  Recording recording;
  const Scan scan = scan_items(text);
  if (!scan.opened) {
    // A file that was created but never written to holds no item.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      recording.ending = Recording::Ending::Unterminated;
    } else {
      recording.error = "not a JSON array";
    }
    return recording;
  }
  std::string complete = text;
  if (scan.closed) {
    recording.ending = Recording::Ending::Closed;
  } else {
    // A comma or white space after the last item is no lost data: [["a","b",1], counts as
    // Unterminated, while a further ["c" makes it Cut.
    const bool cut = text.find_first_not_of(" \t\r\n,", scan.last_item_end) != std::string::npos;
    recording.ending = cut ? Recording::Ending::Cut : Recording::Ending::Unterminated;
    // Cutting at the item's end also drops a trailing comma, which the strict parser would refuse
    // before the added bracket.
    complete = text.substr(0, scan.last_item_end) + "]";
  }
  Json::Value items;
  if (!parse_strictly(complete, items, recording.error)) {
    recording.ending = Recording::Ending::Unreadable;
    return recording;
  }
  for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
    RecordedItem item;
    if (!read_item(items[i], item)) {
      recording.ending = Recording::Ending::Unreadable;
      recording.error = "item " + std::to_string(i) + " is not [tag, payload, timestamp]";
      // One bad item discards the good ones read before it, so an Unreadable recording has no
      // items.
      recording.items.clear();
      return recording;
    }
    recording.items.push_back(std::move(item));
  }
  return recording;
}
