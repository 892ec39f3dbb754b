#include <gtest/gtest.h>

#include <string>

#include "core/api/TextTrim.h"

namespace qv {
namespace {

TEST(TextTrimTest, RemovesWhiteSpaceAndLineBreaksAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Token udløbet\n", "Token udløbet"},
      {"\t\r\n\v\f", ""},
      {"", ""},
      {"a  b", "a  b"},  // inside stays
      {"\xC2\xA0"
       "a"
       "\xE3\x80\x80",
       "a"},  // no-break space, ideographic space
      {"\xC2\x85"
       "a"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "a"},  // next line, line and paragraph separators
      {"\xE2\x80\x8A"
       "a"
       "\xE2\x80\xAF\xE2\x81\x9F",
       "a"},  // hair, narrow no-break, mathematical spaces
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},                            // zero-width space is not white space
      {" \xFF a \xC3", "\xFF a \xC3"},  // stray bytes count as text
      {" \xE2\x80", "\xE2\x80"},        // a cut-off character at the end
      {"\xC3\xA6 ", "\xC3\xA6"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(text), expected) << text;
}

}  // namespace
}  // namespace qv
