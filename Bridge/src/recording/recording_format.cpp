/*
 * Writes recorded items as JSON text and reads them back. An item is an array of tag, payload and
 * timestamp, where the payload is a string for text or an object with one hex string for bytes;
 * the reader tells the two forms apart by that type alone. Writing builds the text by hand, after
 * a UTF-8 check that the quoting code relies on. Reading goes through the stream piece by piece:
 * RecordingReader finds where one element ends, and only that element is given to the JSON parser,
 * so a recording that breaks off still yields the items before the break.
 */
#include "recording/recording_format.h"

#include <memory>
#include <sstream>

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
    return 0;
  }
  // The length test comes first, so that p[1] is not read past the end of a text cut inside a
  // character.
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

// Takes a sequence already found valid; the length picks the mask for the lead byte. E2 82 AC
// gives 0x2, then 0x82, then 0x20AC.
std::uint32_t code_point(const unsigned char* p, size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t value = p[0] & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  return value;
}

// Writes exactly four hex digits, so the unit must fit in 16 bits; larger code points are split by
// the caller.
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
      // The text must have been checked with is_valid_utf8: a length of 0 would leave p in place
      // and the loop would not end.
      const size_t length = utf8_sequence_length(p, end);
      std::uint32_t value = code_point(p, length);
      if (value >= 0x10000) {
        // U+1F600 becomes 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200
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
    // Built from a begin and end pointer, because a string_view need not end in a zero byte and
    // may contain some.
    out += Json::writeString(builder, Json::Value(text.data(), text.data() + text.size()));
  }
}

void append_hex_payload(std::string& out, std::string_view bytes) {
  out += "{\"";
  out += kHexKey;
  out += "\":\"";
  for (const char byte : bytes) {
    // Unsigned, so that a byte from 0x80 up does not become a negative index into the digits.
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
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    return b;
  }();
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return true;
  error.clear();
  for (const char c : errors) {
    const bool blank = c == '\n' || c == ' ';
    if (!blank || (!error.empty() && error.back() != ' ')) error += blank ? ' ' : c;
  }
  while (!error.empty() && error.back() == ' ') error.pop_back();
  return false;
}

// The types are checked before the conversions. When the payload is refused, the item has already
// taken the new tag, timestamp and form, so it is not to be used after false.
bool read_item(const Json::Value& value, RecordedItem& item) {
  if (!value.isArray() || value.size() != 3 || !value[0].isString() || !value[2].isInt64()) return false;
  item.tag = value[0].asString();
  item.timestamp = value[2].asInt64();
  item.form = value[1].isObject() ? PayloadForm::Binary : PayloadForm::Text;
  return recorded_payload(value[1], item.payload);
}

bool blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
  // Text that is not valid UTF-8 goes out as hex, which keeps its bytes exact, but it is read back
  // as Binary.
  if (form == PayloadForm::Text && is_valid_utf8(payload)) {
    append_quoted_utf8(out, payload);
  } else {
    append_hex_payload(out, payload);
  }
  out += ',';
  out += std::to_string(timestamp);
  out += ']';
}

bool recorded_payload(const Json::Value& value, std::string& bytes) {
  if (value.isString()) {
    bytes = value.asString();
    return true;
  }
  // An object with further keys is refused. The digits may be upper or lower case, and "4f" gives
  // 4 * 16 + 15 = 79. A bad digit leaves the bytes decoded before it in the output.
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

// Returns the next byte as 0 to 255, or -1 at the end, so a 0xFF byte is not mistaken for the end.
// The last read may fill only part of the buffer, which is why gcount decides the size.
int RecordingReader::get() {
  if (at_ == size_) {
    in_.read(buffer_, sizeof buffer_);
    size_ = static_cast<size_t>(in_.gcount());
    at_ = 0;
    if (size_ == 0) return -1;
  }
  return static_cast<unsigned char>(buffer_[at_++]);
}

int RecordingReader::get_past_blanks() {
  int c = get();
  while (blank(c)) c = get();
  return c;
}

// Returns false so that next can finish in one statement; from then on next finds Place::Done and
// returns false at once.
bool RecordingReader::end(Recording::Ending ending, std::string error) {
  place_ = Place::Done;
  ending_ = ending;
  error_ = std::move(error);
  return false;
}

bool RecordingReader::read_element(int first) {
  // Items are arrays: an item ends where its brackets close, outside strings.
  element_.assign(1, static_cast<char>(first));
  // Any other first character is passed on alone. The strict parser refuses it, so the recording
  // ends as Unreadable and not as Cut.
  if (first != '[' && first != '{') return true;
  // Both kinds of bracket share one depth; a mismatched pair is left for the parser to refuse.
  // Brackets inside strings do not count, and an escaped quote does not end its string.
  int depth = 1;
  bool in_string = false;
  bool escaped = false;
  while (depth > 0) {
    const int c = get();
    if (c < 0) return false;
    element_ += static_cast<char>(c);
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
      --depth;
    }
  }
  return true;
}

// Unterminated means that the text stops between items, Cut that it stops inside one. Both leave
// the items returned earlier usable.
bool RecordingReader::next(RecordedItem& item) {
  using Ending = Recording::Ending;
  int c = -1;
  switch (place_) {
    case Place::Done:
      return false;
    case Place::BeforeArray:
      c = get_past_blanks();
      // A file that was created but never written to holds no item.
      if (c < 0) return end(Ending::Unterminated);
      if (c != '[') return end(Ending::Unreadable, "not a JSON array");
      c = get_past_blanks();
      if (c < 0) return end(Ending::Unterminated);
      break;
    case Place::AfterElement:
      c = get_past_blanks();
      // Leaves the switch with the bracket in c, to share the end check below with an empty array.
      if (c == ']') break;
      if (c < 0) return end(Ending::Unterminated);
      if (c != ',') return end(Ending::Unreadable, "item " + std::to_string(count_) + " is not followed by , or ]");
      c = get_past_blanks();
      if (c < 0) return end(Ending::Unterminated);
      if (c == ']') return end(Ending::Unreadable, "a comma before the closing bracket");
      break;
  }
  if (c == ']') {
    if (get_past_blanks() >= 0) return end(Ending::Unreadable, "text after the closing bracket");
    return end(Ending::Closed);
  }
  if (!read_element(c)) return end(Ending::Cut);
  Json::Value value;
  std::string error;
  if (!parse_strictly(element_, value, error)) return end(Ending::Unreadable, error);
  if (!read_item(value, item)) {
    return end(Ending::Unreadable, "item " + std::to_string(count_) + " is not [tag, payload, timestamp]");
  }
  ++count_;
  place_ = Place::AfterElement;
  return true;
}

Recording read_recording(const std::string& text) {
  std::istringstream in(text);
  RecordingReader reader(in);
  Recording recording;
  for (RecordedItem item; reader.next(item);) recording.items.push_back(std::move(item));
  recording.ending = reader.ending();
  recording.error = reader.error();
  // One unreadable place discards all items here, while a caller of next has already received
  // those before it.
  if (recording.ending == Recording::Ending::Unreadable) recording.items.clear();
  return recording;
}
