#include "base/json.h"

#include "base/config_file.h"

#include <algorithm>
#include <cstdlib>

namespace Json {

namespace {

// The classic reader's grammar (comments allowed and kept, any value at the root, no
// trailing commas, no byte-order mark) with nothing allowed after the document.
const CharReaderBuilder& strict_builder() {
  static const CharReaderBuilder builder = [] {
    CharReaderBuilder b;
    b["collectComments"] = true;
    b["allowComments"] = true;
    b["allowTrailingCommas"] = false;
    b["strictRoot"] = false;
    b["allowDroppedNullPlaceholders"] = false;
    b["allowNumericKeys"] = false;
    b["allowSingleQuotes"] = false;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = false;
    b["allowSpecialFloats"] = false;
    b["skipBom"] = false;
    return b;
  }();
  return builder;
}

// The same grammar, refusing an object that gives a member twice.
const CharReaderBuilder& reply_builder() {
  static const CharReaderBuilder builder = [] {
    CharReaderBuilder b = strict_builder();
    b["rejectDupKeys"] = true;
    return b;
  }();
  return builder;
}

// The same grammar, taking the first document and ignoring what follows it.
const CharReaderBuilder& first_document_builder() {
  static const CharReaderBuilder builder = [] {
    CharReaderBuilder b = strict_builder();
    b["failIfExtra"] = false;
    return b;
  }();
  return builder;
}

// Every thread that parses keeps one reader of each grammar.
CharReader& strict_reader() {
  thread_local const std::unique_ptr<CharReader> reader(strict_builder().newCharReader());
  return *reader;
}

CharReader& reply_reader() {
  thread_local const std::unique_ptr<CharReader> reader(reply_builder().newCharReader());
  return *reader;
}

// The text [begin, end) as one complete document into `document`; false, with the
// reader's messages in `errors` when given, and `document` untouched otherwise.
bool parse_complete(CharReader& reader, const char* begin, const char* end, Value& document, std::string* errors) {
  // The reader would take a zero byte for the end of the text and ignore what follows.
  if (std::find(begin, end, '\0') != end) {
    if (errors != nullptr) *errors = "A zero byte inside the text";
    return false;
  }
  Value parsed;
  if (!reader.parse(begin, end, &parsed, errors)) return false;
  document.swap(parsed);
  return true;
}

bool parse_complete(const std::string& text, Value& document, std::string* errors) {
  return parse_complete(strict_reader(), text.data(), text.data() + text.size(), document, errors);
}

// Whether the text up to its first zero byte begins with a whole document.
bool begins_with_document(const char* begin, const char* end) {
  thread_local const std::unique_ptr<CharReader> reader(first_document_builder().newCharReader());
  Value ignored;
  return reader->parse(begin, std::find(begin, end, '\0'), &ignored, nullptr);
}

bool is_blank_or_zero(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A failed parse leaves nothing behind: the result stays null.
void parse_text(const std::string& text, Value& result) { parse_complete(text, result, nullptr); }

const StreamWriterBuilder& compact_builder() {
  static const StreamWriterBuilder builder = [] {
    StreamWriterBuilder b;
    b["indentation"] = "";
    b["precision"] = 6;
    b["precisionType"] = "significant";
    b["commentStyle"] = "None";
    b["enableYAMLCompatibility"] = false;
    b["dropNullPlaceholders"] = false;
    b["useSpecialFloats"] = false;
    b["emitUTF8"] = false;
    return b;
  }();
  return builder;
}

// The reader's first message on one line: "* Line 3, Column 1\n  Missing ...\n"
// becomes "Line 3, Column 1: Missing ...".
std::string first_error_line(const std::string& errors) {
  const auto end_of_location = errors.find('\n');
  std::string line = errors.substr(0, end_of_location);
  if (line.rfind("* ", 0) == 0) line.erase(0, 2);
  if (end_of_location == std::string::npos) return line;
  std::string message = errors.substr(end_of_location + 1);
  message = message.substr(0, message.find('\n'));
  message.erase(0, message.find_first_not_of(' '));
  return message.empty() ? line : line + ": " + message;
}

}  // namespace

Value parse_file(const std::string& path) {
  std::string text;
  std::string read_error;
  return parse_file(path, text, read_error);
}

Value parse_file(const std::string& path, std::string& text, std::string& read_error) {
  Value result;
  text.clear();
  read_error.clear();
  try {
    if (!read_config_file(path, text, read_error)) return result;
    parse_text(text, result);
  } catch (...) {
  }
  return result;
}

bool parse_file_complete(const std::string& path, Value& document, std::string& error) {
  std::string text;
  return parse_file_complete(path, document, error, text);
}

bool parse_file_complete(const std::string& path, Value& document, std::string& error, std::string& text) {
  document = Value();
  text.clear();
  try {
    if (!read_config_file(path, text, error)) return false;
    std::string errors;
    if (!parse_complete(text, document, &errors)) {
      error = first_error_line(errors);
      return false;
    }
  } catch (const std::exception& e) {
    document = Value();
    error = e.what();
    return false;
  }
  return true;
}

ReplyProblem parse_reply(const std::string& reply, Value& document) {
  const char* begin = reply.data();
  const char* end = begin + reply.size();
  // Firmware that sends a C string ends it with its terminator.
  while (end != begin && is_blank_or_zero(end[-1])) --end;
  try {
    if (parse_complete(reply_reader(), begin, end, document, nullptr)) return ReplyProblem::None;
    Value ignored;
    if (parse_complete(strict_reader(), begin, end, ignored, nullptr)) return ReplyProblem::DuplicateMember;
    return begins_with_document(begin, end) ? ReplyProblem::BytesAfterDocument : ReplyProblem::NotADocument;
  } catch (...) {
    return ReplyProblem::NotADocument;
  }
}

Value parse_string(const std::string& text) {
  Value result;
  try {
    parse_text(text, result);
  } catch (...) {
  }
  return result;
}

namespace {

// The member to convert, or null when the default applies. Like the library's own
// accessors, a value that is neither an object nor null raises Json::LogicError.
const Value* present_member(const Value& object, const std::string& key) {
  if (object.isNull()) return nullptr;
  if (!object.isObject()) throw LogicError("member '" + key + "' looked up in a value that is not an object");
  const Value* member = object.find(key.data(), key.data() + key.size());
  return (member != nullptr && !member->isNull()) ? member : nullptr;
}

// strtol's reading of a string's leading digits, cut to its low 32 bits.
std::uint32_t leading_integer_low_bits(const std::string& text) {
  return static_cast<std::uint32_t>(static_cast<unsigned long>(std::strtol(text.c_str(), nullptr, 10)));
}

}  // namespace

std::string get_string(const Value& object, const std::string& key, const std::string& default_value) {
  const Value* member = present_member(object, key);
  return member ? member->asString() : default_value;
}

int get_int(const Value& object, const std::string& key, int default_value) {
  const Value* member = present_member(object, key);
  return member ? to_int(*member) : default_value;
}

float get_float(const Value& object, const std::string& key, float default_value) {
  const Value* member = present_member(object, key);
  return member ? member->asFloat() : default_value;
}

int to_int(const Value& value) {
  if (value.isString()) return static_cast<int>(leading_integer_low_bits(value.asString()));
  return value.asInt();
}

std::uint32_t to_uint(const Value& value) {
  if (value.isString()) return leading_integer_low_bits(value.asString());
  return value.asUInt();
}

std::string write_compact(const Value& value) { return writeString(compact_builder(), value); }

CompactWriter::CompactWriter() : writer_(compact_builder().newStreamWriter()) {}

std::string CompactWriter::write(const Value& value) {
  out_.str(std::string());
  out_.clear();
  writer_->write(value, &out_);
  return out_.str();
}

std::string real_to_text(double value) { return write_compact(Value(value)); }

}  // namespace Json
