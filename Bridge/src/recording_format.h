#pragma once
// The recorder's dump file: one JSON array of [tag, payload, timestamp] items, written
// item by item as the traffic flows. A binary payload (the FastBinary read-out) is always
// the object {"hex":"<two lowercase hex digits a byte>"}, whatever its bytes; a text
// payload is a JSON string when it is valid UTF-8, and the same object otherwise. No
// text payload can be mistaken for the object, and either way the payload's bytes come
// back exactly.

#include <json/json.h>

#include <cstdint>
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

Recording read_recording(const std::string& text);
