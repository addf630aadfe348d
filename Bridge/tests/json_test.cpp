#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

Json::Value doc(const std::string& text) { return Json::parse_string(text); }

struct IntCase {
  const char* member;  // JSON text of the member "v", or nullptr for an absent member
  int expected;
};

TEST(JsonConversion, IntegerReadsFollowTheSystemRule) {
  // Two strings lie outside the int range: 4294967297 is 2^32 + 1, which leaves 1 in the low 32
  // bits, and 2147483648 is 2^31, whose bits read as signed give -2147483648.
  const IntCase cases[] = {
      {nullptr, 77},          // absent: the default
      {"null", 77},           // null: the default as well (get_int)
      {"0", 0},
      {"2333", 2333},
      {"-17", -17},
      {"true", 1},
      {"false", 0},
      {"3.9", 3},             // reals are truncated toward zero
      {"-3.9", -3},
      {"\"2400\"", 2400},     // strings convert by their leading digits
      {"\"  42abc\"", 42},
      {"\"-8\"", -8},
      {"\"+9\"", 9},
      {"\"x\"", 0},
      {"\"\"", 0},
      {"\"4294967297\"", 1},  // only the low 32 bits count
      {"\"2147483648\"", -2147483648},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648},
  };
  for (const auto& c : cases) {
    // A nullptr member gives "{}", which keeps an absent member apart from one that is present but
    // null.
    const std::string text = c.member ? std::string("{\"v\":") + c.member + "}" : "{}";
    EXPECT_EQ(Json::get_int(doc(text), "v", 77), c.expected) << text;
  }
}

TEST(JsonConversion, UnconvertibleIntegersRaise) {
  // Out-of-range numbers raise here, although the same 2147483648 written as a string wraps. The
  // two integers are each one step past the int limits.
  for (const char* text : {"{\"v\":[1]}", "{\"v\":{}}", "{\"v\":2147483648}", "{\"v\":-2147483649}", "{\"v\":1e12}"}) {
    EXPECT_THROW(Json::get_int(doc(text), "v", 0), Json::LogicError) << text;
  }
  // An array has no named members, so the lookup itself raises instead of giving the default.
  EXPECT_THROW(Json::get_int(doc("[1,2]"), "v", 0), Json::LogicError);
  EXPECT_EQ(Json::get_int(Json::Value(), "v", 5), 5);  // a null object gives the default
}

TEST(JsonConversion, UnsignedReadsCoverTheFullRange) {
  // 3000000000 is above the signed maximum of 2147483647, so a detour through int would be caught.
  EXPECT_EQ(Json::to_uint(Json::Value(3000000000u)), 3000000000u);
  EXPECT_EQ(Json::to_uint(Json::Value("3000000000")), 3000000000u);
  EXPECT_EQ(Json::to_uint(Json::Value(7.8)), 7u);
  EXPECT_THROW(Json::to_uint(Json::Value(-1)), Json::LogicError);
}

TEST(JsonConversion, StringAndFloatReads) {
  const Json::Value d = doc(R"({"n":12,"b":true,"s":"text","z":null,"f":1.5,"i":3,"t":"1.5"})");
  EXPECT_EQ(Json::get_string(d, "n", "dflt"), "12");
  EXPECT_EQ(Json::get_string(d, "b", "dflt"), "true");
  EXPECT_EQ(Json::get_string(d, "s", "dflt"), "text");
  EXPECT_EQ(Json::get_string(d, "z", "dflt"), "dflt");
  EXPECT_EQ(Json::get_string(d, "missing", "dflt"), "dflt");
  EXPECT_FLOAT_EQ(Json::get_float(d, "f", 9), 1.5f);
  EXPECT_FLOAT_EQ(Json::get_float(d, "i", 9), 3.0f);
  EXPECT_FLOAT_EQ(Json::get_float(d, "b", 9), 1.0f);
  EXPECT_FLOAT_EQ(Json::get_float(d, "missing", 9), 9.0f);
  // Unlike the integer read, the float read refuses a string even when its text is a number.
  EXPECT_THROW(Json::get_float(d, "t", 0), Json::LogicError);
  EXPECT_THROW(Json::get_string(doc(R"({"a":[1]})"), "a", ""), Json::LogicError);
}

TEST(JsonParse, OnlyOneCompleteDocumentIsRead) {
  struct Case {
    // The text is a std::string because two cases contain a NUL byte; their explicit length of 9
    // keeps the bytes after it, which a plain literal conversion would cut off.
    std::string text;
    const char* expected;  // the document written back compactly, or nullptr for null
  };
  const Case cases[] = {
      {"// head\n{ /* inline */ \"a\": 1 }", R"({"a":1})"},
      {"{\"a\": 1} \n\t// trailing comment\n", R"({"a":1})"},
      {"[1,2]", "[1,2]"},
      {"7", "7"},
      // Cut short: nothing of what was read before the end is kept.
      {R"({"state":112,"status":"OK")", nullptr},
      {R"({"a": 1, "b": "x)", nullptr},
      {"[1, 2", nullptr},
      // Anything after the document.
      {R"({"a":1}x)", nullptr},
      {R"({"a":1}{"a":2})", nullptr},
      {"1 2", nullptr},
      {std::string("{\"a\":1}\0x", 9), nullptr},
      {std::string("{\"a\":\"\0\"}", 9), nullptr},
      {R"({"a":1} /* unterminated)", nullptr},
      // The classic grammar's refusals stay.
      {R"({"a":1,})", nullptr},
      {"\xEF\xBB\xBF{\"a\":1}", nullptr},
      {"", nullptr},
      {"garbage", nullptr},
  };
  for (const Case& c : cases) {
    const Json::Value parsed = doc(c.text);
    if (c.expected == nullptr) {
      // For text that is refused, null is the whole result: no exception and no partial value.
      EXPECT_TRUE(parsed.isNull()) << c.text;
    } else {
      EXPECT_EQ(Json::write_compact(parsed), c.expected) << c.text;
    }
  }
  // Nesting deep enough to trip the reader's own limit is caught, not raised.
  EXPECT_NO_THROW(doc(std::string(5000, '[')));
  EXPECT_TRUE(doc(std::string(5000, '[')).isNull());
}

// A byte 0xFF ends nothing: what follows it is part of the file.
TEST(JsonParse, AByteFFIsPartOfTheFile) {
  const std::string path = testing::TempDir() + "json_test_ff.json";
  for (const std::string& tail : {std::string("\xff"), std::string("\xffgarbage"), std::string("\xff}")}) {
    std::ofstream(path, std::ios::binary) << "{\"a\":1}" << tail;
    EXPECT_TRUE(Json::parse_file(path).isNull()) << tail;
    Json::Value document;
    std::string error;
    EXPECT_FALSE(Json::parse_file_complete(path, document, error)) << tail;
  }
  std::remove(path.c_str());
  EXPECT_TRUE(Json::parse_file(path).isNull());
}

TEST(JsonCompact, WritesDeviceDocuments) {
  Json::Value v;
  v["method"] = "SET";
  v["reqTarget"] = "/position_control";
  v["reply_enable"] = true;
  // Floats are widened to double first, and six significant digits hide the widening noise:
  // 123.456789f comes out as 123.457 and 0.1f as 0.1.
  v["position"] = static_cast<double>(123.456789f);
  v["velocity_ff"] = 0.0;
  v["current_ff"] = static_cast<double>(0.1f);
  v["big"] = 100000.0;
  v["bigger"] = 1234567.0;
  v["tiny"] = 0.00001;
  v["n"] = 7;
  // Members come out sorted by name, not in the order they were set. Whole reals keep a ".0", as
  // in 100000.0, so they stay distinct from the integer 7, while 1234567.0 is rounded to
  // 1.23457e+06.
  EXPECT_EQ(Json::write_compact(v),
            R"({"big":100000.0,"bigger":1.23457e+06,"current_ff":0.1,"method":"SET","n":7,)"
            R"("position":123.457,"reply_enable":true,"reqTarget":"/position_control","tiny":1e-05,"velocity_ff":0.0})");
  Json::CompactWriter writer;
  EXPECT_EQ(writer.write(Json::Value(1)), "1");
  // The second write must not contain the "1" left from the first.
  EXPECT_EQ(writer.write(v), Json::write_compact(v));  // reusable
  EXPECT_EQ(Json::real_to_text(1.5), "1.5");
  EXPECT_EQ(Json::real_to_text(0.0), "0.0");
}

}  // namespace
