#pragma once
// The recorder's dump file: one JSON array of [tag, payload, timestamp] items, written
// item by item as the traffic flows. A binary payload (the FastBinary read-out) is always
// the object {"hex":"<two lowercase hex digits a byte>"}, whatever its bytes; a text
// payload is a JSON string when it is valid UTF-8, and the same object otherwise. No
// text payload can be mistaken for the object, and either way the payload's bytes come
// back exactly.

#include <json/json.h>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// What a payload is, which decides its form in the file.
enum class PayloadForm { Text, Binary };

// Appends the compact text of one item, strings escaped exactly as the JSON library's
// compact writer escapes them.
void append_recording_item(std::string& out, std::string_view tag, std::string_view payload,
                           std::int64_t timestamp, PayloadForm form = PayloadForm::Text);

// The bytes a recorded payload value stands for; false when it is neither form.
bool recorded_payload(const Json::Value& value, std::string& bytes);

struct RecordedItem {
  std::string tag;
  std::string payload;
  std::int64_t timestamp = 0;
  PayloadForm form = PayloadForm::Text;  // Binary: written as {"hex": ...}
};

// A dump file's text read back. A bridge that was killed or crashed leaves the array
// without its closing bracket, and perhaps its last item cut short: such a file reads
// as the items up to the last complete one.
struct Recording {
  enum class Ending {
    Closed,        // the whole array, as an orderly stop leaves it
    Unterminated,  // no closing bracket; every item complete
    Cut,           // no closing bracket; a last item cut short was left out
    Unreadable,    // not a recording; see error
  };
  Ending ending = Ending::Unreadable;
  std::vector<RecordedItem> items;
  std::string error;
};

// Reads a dump one item at a time from a stream, holding no more than the item it
// reads, so that a file larger than memory can be read.
class RecordingReader {
 public:
  explicit RecordingReader(std::istream& in) : in_(in) {}

  // The next complete item; false once there is none (see ending()).
  bool next(RecordedItem& item);
  // How the file ended, once next() returned false.
  Recording::Ending ending() const { return ending_; }
  const std::string& error() const { return error_; }

 private:
  // The next byte, or -1 at the end of the stream.
  int get();
  int get_past_blanks();
  bool end(Recording::Ending ending, std::string error = std::string());
  // Reads the element that begins with `first` into element_; false at the end of the stream.
  bool read_element(int first);

  std::istream& in_;
  char buffer_[1 << 16];
  size_t at_ = 0;
  size_t size_ = 0;
  enum class Place { BeforeArray, AfterElement, Done } place_ = Place::BeforeArray;
  std::string element_;
  long count_ = 0;
  Recording::Ending ending_ = Recording::Ending::Unreadable;
  std::string error_;
};

// A whole dump's text read back; an unreadable one has no items.
Recording read_recording(const std::string& text);
