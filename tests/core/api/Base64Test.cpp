#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/api/Base64.h"

namespace qv {
namespace {

TEST(Base64Test, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\xfd\x00", 4)), "//79AA==");
}

TEST(Base64Test, StrictDecodingRefusesWhatHasMoreThanOneText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"QR==", std::nullopt},
      {"QUJ=", std::nullopt},
      {"QUJ", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"QU\nD", std::nullopt},
      {"QU-D", std::nullopt},
      {"=QUJ", std::nullopt},
      {"QUJDREVGR0hJ", std::string("ABCDEFGHI")},
      {"QUJDRE!GR0hJ", std::nullopt},
      {"QUJDREVGR0h=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64DecodeStrict(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace qv
