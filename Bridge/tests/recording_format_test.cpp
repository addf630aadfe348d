// The dump file's format: items as the JSON library's compact writer would write them,
// payloads that come back byte for byte, and files that a killed bridge left behind.
#include "recording/recording_format.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <random>

namespace {

// append_recording_item adds to the end of the string it is given, so an empty one yields the item
// alone. The brackets and commas of the enclosing array are left to the tests.
std::string item_text(const std::string& tag, const std::string& payload, std::int64_t timestamp) {
  std::string text;
  append_recording_item(text, tag, payload, timestamp);
  return text;
}

// FastWriter ends its output with a line feed unless told otherwise; an item has none, so every
// comparison would fail on that one character.
std::string library_text(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

// Builds the string byte by byte, so a zero among the values is kept and does not end it.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s += static_cast<char>(v);
  return s;
}

// Random valid UTF-8: ASCII (control characters included) and characters of two,
// three and four bytes.
std::string random_text(std::mt19937& random) {
  // Pairs of first and last code points. The gap between 0xD7FF and 0xE000 leaves out the
  // surrogates, which are not valid in UTF-8.
  static const std::vector<std::uint32_t> starts = {0x0, 0x80, 0x800, 0xE000, 0x10000};
  static const std::vector<std::uint32_t> ends = {0x7F, 0x7FF, 0xD7FF, 0xFFFF, 0x10FFFF};
  std::string text;
  const int length = std::uniform_int_distribution<int>(0, 24)(random);
  for (int i = 0; i < length; ++i) {
    // The range is drawn first, then the character within it. One draw over all code points would
    // almost never give ASCII, and so hardly any escapes.
    const size_t range = std::uniform_int_distribution<size_t>(0, starts.size() - 1)(random);
    const std::uint32_t c = std::uniform_int_distribution<std::uint32_t>(starts[range], ends[range])(random);
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // For example 0xE9: the top bits 0xE9 >> 6 = 3 give 0xC3, the low six bits 0x29 give 0xA9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

TEST(RecordingFormat, TextPayloadsAreWrittenAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {"", R"({"method":"GET","reqTarget":"/state"})", "{\"state\":3,\n\"status\":\"OK\"}",
                                    "back\\slash /slash \x7f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                    std::string("\x1a", 1), std::string("\0\x3f\x40", 3)};
  // Each ASCII character also stands alone, so a wrong escape shows up as a failure of that
  // character only.
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  std::mt19937 random(14);
  for (int i = 0; i < 2000; ++i) texts.push_back(random_text(random));
  for (const std::string& text : texts) {
    // Only valid UTF-8 is written as a JSON string. Any other payload becomes a hex object, and
    // the comparison below would not apply to it.
    ASSERT_TRUE(is_valid_utf8(text));
    Json::Value item(Json::arrayValue);
    item.append("Joint_1@reponse");
    item.append(text);
    // Negative and far beyond 2^53, so a timestamp that passed through a double would lose its
    // last digits and fail here.
    item.append(Json::Value(static_cast<Json::Int64>(-1797373177965082525LL)));
    EXPECT_EQ(item_text("Joint_1@reponse", text, -1797373177965082525LL), library_text(item)) << text;
  }
}

TEST(RecordingFormat, EveryPayloadComesBackExactly) {
  struct Case {
    const char* what;
    std::string payload;
    bool text;  // valid UTF-8, written as a JSON string
  };
  // Some of the invalid cases decode to a number that looks usable: c0 af gives 0x2F, a slash that
  // needs one byte; ed a0 80 gives 0xD800; f4 90 80 80 gives 0x110000, one past the last code
  // point.
  const Case cases[] = {
      {"JSON document", R"({"position":1.5,"status":"OK"})", true},
      {"read-out request", std::string("\x1a", 1), true},
      {"read-out reply", bytes({0x1a, 0x3f, 0xc0, 0, 0, 0x40, 0, 0, 0, 0xbf, 0x80, 0, 0}), false},
      {"zero bytes", std::string(4, '\0'), true},
      {"three-byte character", "\xe2\x82\xac", true},
      {"four-byte character", "\xf0\x9f\x98\x80", true},
      {"replacement character itself", "\xef\xbf\xbd", true},
      {"stray continuation byte", bytes({'a', 0x80}), false},
      {"lead byte without its continuation", bytes({0xc3, 0x28}), false},
      {"cut three-byte character", bytes({0xe2, 0x82}), false},
      {"overlong slash", bytes({0xc0, 0xaf}), false},
      {"overlong three bytes", bytes({0xe0, 0x80, 0xaf}), false},
      {"surrogate", bytes({0xed, 0xa0, 0x80}), false},
      {"above U+10FFFF", bytes({0xf4, 0x90, 0x80, 0x80}), false},
      {"byte 0xff", bytes({0xff}), false},
      {"byte 0xf5", bytes({0xf5, 0x80, 0x80, 0x80}), false},
  };
  std::string file = "[";
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.payload), c.text) << c.what;
    const std::string text = item_text("M@request", c.payload, 7);
    // The JSON library parses the item here, so its form is checked independently of
    // read_recording.
    const Json::Value item = [&] {
      Json::Value value;
      Json::Reader().parse(text, value);
      return value;
    }();
    EXPECT_EQ(item[1].isString(), c.text) << c.what;
    if (!c.text) {
      // Exactly one member: the reader refuses a hex object that holds anything more.
      EXPECT_EQ(item[1].getMemberNames(), std::vector<std::string>{"hex"}) << c.what;
    }
    // The size is 1 only while the file is just "[", so the first item gets no comma before it.
    file += (file.size() > 1 ? "," : "") + text;
  }
  file += "]";
  const Recording recording = read_recording(file);
  ASSERT_EQ(recording.ending, Recording::Ending::Closed) << recording.error;
  // The loop below indexes the items by case number, so a missing item has to end the test here.
  ASSERT_EQ(recording.items.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recording.items[i].payload, cases[i].payload) << cases[i].what;
    EXPECT_EQ(recording.items[i].tag, "M@request");
    EXPECT_EQ(recording.items[i].timestamp, 7);
  }

  // Any byte sequence at all.
  std::mt19937 random(1414);
  for (int i = 0; i < 2000; ++i) {
    std::string payload(std::uniform_int_distribution<size_t>(0, 20)(random), '\0');
    // Keeps the low byte of each 32-bit draw, so zero bytes and invalid UTF-8 both occur.
    for (char& b : payload) b = static_cast<char>(random());
    const Recording one = read_recording("[" + item_text("M@reponse", payload, i) + "]");
    ASSERT_EQ(one.items.size(), 1u) << one.error;
    ASSERT_EQ(one.items[0].payload, payload);
  }
}

TEST(RecordingFormat, AFileCutAnywhereReadsAsItsCompleteItems) {
  // Payloads with brackets, braces, quotes and escapes inside strings.
  const std::vector<std::string> payloads = {R"({"a":[1,{"b":"]},["}]})", bytes({0xbf, 0x80, 0x5d}),
                                             "quote \" and \\\" ], [", std::string("\x1a", 1)};
  std::string file = "[";
  std::vector<size_t> item_ends;
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) file += ",";
    file += item_text("Joint_" + std::to_string(i) + "@request", payloads[i], 100 + static_cast<std::int64_t>(i));
    // The offset just past item i: a prefix of at least this length holds the item whole.
    item_ends.push_back(file.size());
  }
  const std::string closed = file + "]";
  for (size_t length = 0; length <= closed.size(); ++length) {
    const Recording recording = read_recording(closed.substr(0, length));
    size_t complete = 0;
    while (complete < item_ends.size() && item_ends[complete] <= length) ++complete;
    ASSERT_EQ(recording.items.size(), complete) << "cut at " << length << ": " << recording.error;
    for (size_t i = 0; i < complete; ++i) EXPECT_EQ(recording.items[i].payload, payloads[i]);
    Recording::Ending ending = Recording::Ending::Cut;
    // This must be tested first: for the closed file, length - 1 is the last item's end, and the
    // branch below would take the bracket for a comma. If the first item ends at 40, cuts at 40
    // and 41 are Unterminated and 42, inside the next item, is Cut.
    if (length == closed.size()) {
      ending = Recording::Ending::Closed;
    } else if (length <= 1 || length == closed.size() - 1 ||
               std::find(item_ends.begin(), item_ends.end(), length) != item_ends.end() ||
               std::find(item_ends.begin(), item_ends.end(), length - 1) != item_ends.end()) {
      // Empty, "[", or ending after an item or its comma.
      ending = Recording::Ending::Unterminated;
    }
    EXPECT_EQ(recording.ending, ending) << "cut at " << length;
  }
  // What a user does without the tool: add the closing bracket.
  Json::Value appended;
  // `file` never received the bracket, only `closed` did.
  ASSERT_TRUE(Json::Reader().parse(file + "]", appended));
  EXPECT_EQ(appended.size(), payloads.size());
}

TEST(RecordingFormat, WhatIsNotARecording) {
  // Most of these are valid JSON but break a rule of the format: three fields per item, a payload
  // that is a string or a hex object, an even number of hex digits. The last three have faults
  // around good items.
  const char* texts[] = {"garbage", R"({"a":1})", "[1,2]", R"([["t","p"]])", R"([["t",{"hex":"zz"},1]])",
                         R"([["t",{"hex":"abc"},1]])", R"([["t",{"hex":"ab","more":1},1]])", R"([["t",[],1]])",
                         R"([["t","p",1]]trailing)", R"([["t","p",1],])", R"([["t","p",1] ["t","p",2]])"};
  for (const char* text : texts) {
    const Recording recording = read_recording(text);
    EXPECT_EQ(recording.ending, Recording::Ending::Unreadable) << text;
    EXPECT_FALSE(recording.error.empty()) << text;
    // Holds even where a good item comes before the fault, as in the trailing comma case: an
    // unreadable file yields no items, unlike a cut one.
    EXPECT_TRUE(recording.items.empty()) << text;
  }
}

}  // namespace
