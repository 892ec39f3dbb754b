#include <gtest/gtest.h>

#include "core/Utf8.h"

namespace qv {
namespace {

struct Utf8Case {
  std::string_view text;
  bool valid;
  std::string_view sanitized;
};

TEST(Utf8Test, ValidityAndReplacementOfIllFormedSequences) {
  const Utf8Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"æøå €😀", true, "æøå €😀"},
      {"\xC3", false, "\xEF\xBF\xBD"},                                  // cut short
      {"a\xE2\x82z", false, "a\xEF\xBF\xBDz"},                          // cut short: one replacement
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(utf8::isValid(c.text), c.valid) << c.text;
    EXPECT_EQ(utf8::sanitized(c.text), c.sanitized) << c.text;
    EXPECT_TRUE(utf8::isValid(utf8::sanitized(c.text)));
  }
}

TEST(Utf8Test, DecodesTheFirstScalarAndTakesWholeScalarsOnly) {
  EXPECT_EQ(utf8::decodeFirst("€x")->value, U'€');
  EXPECT_EQ(utf8::decodeFirst("€x")->length, 3u);
  EXPECT_EQ(utf8::decodeFirst(""), std::nullopt);
  EXPECT_EQ(utf8::prefix("æøå", 2), "æø");
  EXPECT_EQ(utf8::prefix("ab", 5), "ab");
}

}  // namespace
}  // namespace qv
