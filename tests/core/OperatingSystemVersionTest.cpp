#include <gtest/gtest.h>

#include <optional>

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

TEST(OperatingSystemVersionTest, ReadsKernelReleases) {
  struct Case {
    const char* release;
    std::optional<OperatingSystemVersion> expected;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", OperatingSystemVersion{6, 1, 0}},
      {"5.15.153.1-microsoft-standard-WSL2", OperatingSystemVersion{5, 15, 153}},
      {"6.10.3-arch1-1", OperatingSystemVersion{6, 10, 3}},
      {"6.8.0", OperatingSystemVersion{6, 8, 0}},
      {"6.2", OperatingSystemVersion{6, 2, 0}},
      {"6.1-rc7", OperatingSystemVersion{6, 1, 0}},
      {"4.19.0+", OperatingSystemVersion{4, 19, 0}},
      {"5.10.0_custom", OperatingSystemVersion{5, 10, 0}},
      {"", std::nullopt},
      {"-rc1", std::nullopt},
      {"linux", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    const auto version = OperatingSystemVersion::fromKernelRelease(c.release);
    ASSERT_EQ(version.has_value(), c.expected.has_value());
    if (version) {
      EXPECT_EQ(*version, *c.expected);
    }
  }
}

}  // namespace
}  // namespace qv
