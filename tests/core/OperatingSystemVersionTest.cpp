#include <gtest/gtest.h>

#include "core/Formats.h"

namespace qv {
namespace {

TEST(OperatingSystemVersionTest, ReadsVersionTexts) {
  struct Case {
    const char* text;
    std::optional<OperatingSystemVersion> expected;
  };
  const Case cases[] = {
      {" 14.2 ", OperatingSystemVersion{14, 2, 0}},
      {"\t14.2\t", OperatingSystemVersion{14, 2, 0}},
      {"15", OperatingSystemVersion{15, 0, 0}},
      {"10.15.7", OperatingSystemVersion{10, 15, 7}},
      {"10.15.7.1", OperatingSystemVersion{10, 15, 7}},
      {"14..2", OperatingSystemVersion{14, 2, 0}},
      {".14.2.", OperatingSystemVersion{14, 2, 0}},
      {"+14.-2", OperatingSystemVersion{14, -2, 0}},
      {"007.01", OperatingSystemVersion{7, 1, 0}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {"14.x", std::nullopt},
      {"14.2-beta", std::nullopt},
      {"14.2\n", std::nullopt},  // line breaks are not trimmed
      {"14. 2", std::nullopt},
      {"+", std::nullopt},
      {"+-3", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = OperatingSystemVersion::fromString(c.text);
    ASSERT_EQ(version.has_value(), c.expected.has_value());
    if (version) {
      EXPECT_EQ(*version, *c.expected);
    }
  }
}

}  // namespace
}  // namespace qv
