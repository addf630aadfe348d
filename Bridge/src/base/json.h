#pragma once
// base/ is what several layers use and what uses none of them: the JSON helpers, the
// wall clock, the configuration-problem reporter, the log.
//
// The bridge's own JSON helpers, declared beside jsoncpp's types.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

namespace Json {

// Parse one complete JSON document, comments allowed, without letting anything escape.
// A null value when the text is not exactly one document: a syntax error, a text cut
// short, or anything but white space and comments after the document. A document
// that is cut short never passes as complete with the members read so far.
Value parse_file(const std::string& path);
// The same, with the file's text in `text` (empty when it cannot be read), for what the
// document no longer shows (a member given twice keeps only its last value), and why
// the file could not be read (read_config_file) in `read_error`, empty when it was read.
Value parse_file(const std::string& path, std::string& text, std::string& read_error);
Value parse_string(const std::string& text);

// What keeps a device's reply from being read as a document.
enum class ReplyProblem {
  None,                // one complete document, followed by nothing but white space and zero bytes
  BytesAfterDocument,  // a document, followed by something else
  NotADocument,        // no complete document at its start: cut short, or not JSON at all
  DuplicateMember,     // one complete document, in which an object gives a member twice
};
// A device's reply read as parse_string reads a text, except that white space and zero
// bytes may follow the document (firmware that sends a C string with its terminator),
// and that no object may give a member twice: which of the two the device meant is
// unknown. `document` is set only when there is no problem.
ReplyProblem parse_reply(const std::string& reply, Value& document);

// True when the file, read as parse_file reads it, holds exactly one JSON value
// (comments allowed, nothing after it). Otherwise false with the reason in `error`:
// the file's own error, or the first syntax error with its line and column.
bool parse_file_complete(const std::string& path, Value& document, std::string& error);
bool parse_file_complete(const std::string& path, Value& document, std::string& error, std::string& text);

// Member access with a default; an absent member or one holding null gives the default.
// A member of a kind that cannot be converted raises Json::LogicError.
std::string get_string(const Value& object, const std::string& key, const std::string& default_value);
int get_int(const Value& object, const std::string& key, int default_value);
float get_float(const Value& object, const std::string& key, float default_value);

// The system's integer conversion: null gives 0, booleans 0 and 1, reals are truncated,
// and a string gives the number its leading decimal digits spell (like strtol, low 32 bits).
// Arrays, objects and numbers outside the 32-bit range raise Json::LogicError.
int to_int(const Value& value);
std::uint32_t to_uint(const Value& value);

// Compact text of device documents: members in key order, no blanks, no final line
// feed, reals with six significant digits and ".0" when they would look like integers.
std::string write_compact(const Value& value);

// The same text from a writer that a thread keeps and reuses for every document.
class CompactWriter {
 public:
  CompactWriter();
  std::string write(const Value& value);

 private:
  std::unique_ptr<StreamWriter> writer_;
  std::ostringstream out_;
};

// Text of a real exactly as write_compact prints it.
std::string real_to_text(double value);

}  // namespace Json
