// How text from outside the bridge is printed: one line whatever its bytes, of
// bounded length, readable characters kept.
#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EveryByteThatCouldBreakOrForgeALineIsEscaped) {
  struct Case {
    std::string text;
    std::string printed;
  };
  const Case cases[] = {
      {"Joint_1", "Joint_1"},
      {"", ""},
      // Control characters: the usual ones by name, the rest by their value.
      {"x]\nDevice J2 answers again\n[", "x]\\nDevice J2 answers again\\n["},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      // A backslash of its own cannot be told from an escape unless it is escaped too.
      {"a\\nb", "a\\\\nb"},
      // Valid UTF-8 stays as it is, in every sequence length.
      {"Gelenk_\xc3\xbc \xe2\x82\xac \xf0\x9f\xa4\x96", "Gelenk_\xc3\xbc \xe2\x82\xac \xf0\x9f\xa4\x96"},
      // C1 control characters (U+0085 NEXT LINE) are escaped although valid UTF-8.
      {"a\xc2\x85z", "a\\xc2\\x85z"},
      // Not UTF-8: stray continuation bytes, bytes never used, a sequence cut short,
      // overlong forms, surrogates and code points above U+10FFFF.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80x", "\\x80x"},
      {"\xc3", "\\xc3"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {std::string("{\"a\":1}\n\0\xff", 10), "{\"a\":1}\\n\\x00\\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable_text(c.text), c.printed) << c.printed;
  }
}

TEST(PrintableText, LongTextIsCutAtTheBoundWithWhatWasLeftOut) {
  struct Case {
    std::string text;
    size_t bound;
    std::string printed;
  };
  const std::string euro = "\xe2\x82\xac";
  std::string escaped_line_feeds;
  for (int i = 0; i < 128; ++i) escaped_line_feeds += "\\n";
  const Case cases[] = {
      {std::string(256, 'J'), kPrintableBound, std::string(256, 'J')},
      {std::string(257, 'J'), kPrintableBound, std::string(256, 'J') + "... (1 more bytes)"},
      {std::string(65536, 'J'), kPrintableBound, std::string(256, 'J') + "... (65280 more bytes)"},
      // An escape or a character is never split: what does not fit whole is left out.
      {"abc\n", 4, "abc... (1 more bytes)"},
      {"ab\n", 4, "ab\\n"},
      {"ab" + euro, 4, "ab... (3 more bytes)"},
      {"a" + euro, 4, "a" + euro},
      // The bound counts the printed bytes, escapes included.
      {std::string(70000, '\n'), kPrintableBound, escaped_line_feeds + "... (69872 more bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable_text(c.text, c.bound), c.printed) << c.text.size() << " bytes, bound " << c.bound;
  }
}

}  // namespace
