/*
 * Converts single values between text and the types of message members. Each parse_value overload
 * writes its output just when it accepts the text, so the caller's value survives a refusal. The
 * json_value overloads produce JSON tokens, and plain_value for floats falls back on them for
 * finite numbers.
 */
#include "values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace bridgectl {

bool parse_value(const std::string& text, bool& value) {
  if (text == "true" || text == "1") {
    value = true;
  } else if (text == "false" || text == "0") {
    value = false;
  } else {
    return false;
  }
  return true;
}

bool parse_value(const std::string& text, float& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const float parsed = std::strtof(text.c_str(), &end);
  // strtof stops at the first character it cannot use, so "1.5x" leaves end at the x and is
  // refused. ERANGE reports overflow, and isfinite catches "inf" and "nan", which strtof accepts
  // without an error.
  if (*end != '\0' || errno == ERANGE || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

bool parse_value(const std::string& text, std::int32_t& value) {
  const size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // For "-0x1F" the prefix is found at 1 and the digits start at 3. A bare "-" or "0x" leaves no
  // digits and is refused below.
  const bool hex = text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0;
  // strtol would also take blanks and a second sign; only plain digits are numbers here.
  const size_t first = digits + (hex ? 2 : 0);
  if (first >= text.size()) return false;
  for (size_t i = first; i < text.size(); ++i) {
    if (hex ? !std::isxdigit(static_cast<unsigned char>(text[i])) : !std::isdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, hex ? 16 : 10);
  // Parsing in 64 bits shows values just past the range: 2147483648 is read exactly and then
  // refused, and so is 0xFFFFFFFF, which does not wrap to -1.
  if (errno == ERANGE || parsed < std::numeric_limits<std::int32_t>::min() ||
      parsed > std::numeric_limits<std::int32_t>::max())
    return false;
  value = static_cast<std::int32_t>(parsed);
  return true;
}

bool parse_value(const std::string& text, std::string& value) {
  value = text;
  return true;
}

std::string json_value(const std::string& value) {
  std::string text = "\"";
  for (const char c : value) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        // The cast keeps UTF-8 bytes from 0x80 up out of this branch where char is signed; as
        // negative numbers they would pass for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          text += escaped;
        } else {
          text += c;
        }
    }
  }
  return text + "\"";
}

std::string json_value(bool value) {
  return value ? "true" : "false";
}

std::string json_value(float value) {
  if (!std::isfinite(value)) return "null";
  // The fewest significant digits that read back as the same float.
  char text[32];
  // Nine digits bring any float back unchanged, so the loop ends with an exact text; 0.1f already
  // matches at six and is written as 0.1.
  for (int precision = 6; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  return text;
}

std::string json_value(std::int32_t value) {
  return std::to_string(value);
}

std::string json_value(std::uint32_t value) {
  return std::to_string(value);
}

std::string json_value(std::uint64_t value) {
  return std::to_string(value);
}

std::string plain_value(const std::string& value) {
  return value;
}

std::string plain_value(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return json_value(value);
}

}  // namespace bridgectl
