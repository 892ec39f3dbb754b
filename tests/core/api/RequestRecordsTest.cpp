#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>

#include "core/Settings.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/api/Endpoint.h"
#include "core/api/RequestRecords.h"
#include "core/api/URLRequest.h"

namespace qv {
namespace {

using oj = nlohmann::ordered_json;

oj encoded(const auto& record) {
  return oj::parse(encodeBody(record).value());
}

std::vector<std::string> keys(const oj& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(RequestRecordsTest, FrontAppWithoutDocumentHasNoDocumentMember) {
  const auto j = encoded(AddFrontApp{"t", "s", eApplicationType::application, "gedit", std::nullopt});
  EXPECT_EQ(keys(j), (std::vector<std::string>{"Token", "TimeStamp", "Type", "Name"}));
}

TEST(RequestRecordsTest, SignOutNumbersItsMetadataFromZero) {
  const std::string token = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const auto empty = encoded(SignOut::make(token, eSignOutMethod::userChoice, {}));
  EXPECT_EQ(empty["Metadata"], oj::array());
  EXPECT_EQ(empty["Action"], 2);
  EXPECT_EQ(empty["Token"], token);

  const auto two = encoded(SignOut::make(token, eSignOutMethod::examEnded, {"A", "B"}));
  EXPECT_EQ(two["Metadata"].dump(), R"([{"Count":0,"Message":"A"},{"Count":1,"Message":"B"}])");
}

TEST(RequestRecordsTest, IdentitySignInWritesEmptyCodeAndPassword) {
  const auto j = encoded(SignIn::make("uni-token", "", OperatingSystemVersion{6, 1, 0}));
  EXPECT_EQ(keys(j), (std::vector<std::string>{"Code", "Username", "Password", "Context"}));
  EXPECT_EQ(j["Code"], "");
  EXPECT_EQ(j["Password"], "");
  EXPECT_EQ(j["Context"]["OperatingSystem"], "macOS: 6.1.0");
  EXPECT_EQ(j["Context"]["Virtualized"], 0);
  EXPECT_EQ(j["Context"]["ClientType"], 2);
}

TEST(RequestRecordsTest, RunningSystemVersionIsReadFromTheKernelRelease) {
  const auto os = OperatingSystemVersion::current();
  EXPECT_GT(os.major, 0);
  // The kernel's own answer, read here without the code under test.
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  int major = 0, minor = 0, patch = 0;
  ASSERT_GE(std::sscanf(name.release, "%d.%d.%d", &major, &minor, &patch), 2) << name.release;
  EXPECT_EQ(os, (OperatingSystemVersion{major, minor, patch})) << name.release;
  const auto text = SignIn::make("u", "p").parameterIn.operatingSystem;
  EXPECT_EQ(text, "macOS: " + std::to_string(os.major) + "." + std::to_string(os.minor) + "." +
                      std::to_string(os.patch));
}

TEST(RequestRecordsTest, InvalidUtf8IsReplacedNotThrown) {
  const auto body = encodeBody(AddProcess{"t", "s", std::string("bad\xff\xfe")});
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("bad\xEF\xBF\xBD"), std::string::npos);
}

TEST(RequestRecordsTest, LargeIntegersStayExact) {
  const auto j = encoded(OsPermissions{"t", "s", std::int64_t{1} << 62});
  EXPECT_EQ(j["Value"].get<std::int64_t>(), std::int64_t{1} << 62);
}

// The screenshot's body is written without the general encoder; it must give the same bytes for any text.
TEST(RequestRecordsTest, ScreenShotBodyIsByteForByteWhatTheGeneralEncoderWrites) {
  struct Case {
    const char* name;
    AddScreenShot record;
  };
  const std::string base64 =
      "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHR8eHR0a+/==";
  const std::vector<Case> cases = {
      {"an ordinary upload", {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "2024-05-01T10:00:00.000", 2, base64}},
      {"empty texts", {"", "", 1, ""}},
      {"every kind of text that needs escaping",
       {"quote \" back\\slash", "tab\tnew\nline\x01\x1f del\x7f", -7, "caf\xC3\xA9 \xF0\x9F\x93\xB8 /"}},
      {"invalid UTF-8 replaced", {"bad\xff", "\xC3", 0, std::string("nul\0byte", 8)}},
      {"a special character in the last, partial word", {"t", "s", 3, base64 + "abcdefg\\"}},
      {"in a whole word", {"t", "s", 3, "abcdefg\"" + base64}},
      {"large screen number", {"t", "s", std::int64_t{1} << 62, "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const oj general = [&] {
      oj j;
      to_json(j, c.record);
      return j;
    }();
    EXPECT_EQ(encodeBody(c.record), general.dump(-1, ' ', false, oj::error_handler_t::replace));
  }
}

TEST(RequestRecordsTest, ScreenShotFromJpegBytesIsTheBodyOfItsBase64) {
  std::vector<std::uint8_t> image(70'003);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  struct Case {
    const char* name;
    std::string token;
    std::string timestamp;
    std::size_t bytes;  // of the image above
  };
  // Every remainder of three (the padding) and texts that need escaping around the image.
  const Case cases[] = {
      {"no image", "t", "s", 0},
      {"one byte", "t", "s", 1},
      {"two bytes", "t", "s", 2},
      {"three bytes", "t", "s", 3},
      {"a large image", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "2024-05-01T10:00:00.000", image.size()},
      {"texts that need escaping", "quote \" \xff", "tab\t", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> jpeg(image.data(), c.bytes);
    const AddScreenShot asText{
        c.token, c.timestamp, 4,
        base64Encode(std::string_view(reinterpret_cast<const char*>(jpeg.data()), c.bytes))};
    const AddScreenShotJpeg asBytes{c.token, c.timestamp, 4, jpeg};
    EXPECT_EQ(encodeBody(asBytes), encodeBody(asText));
    const auto request = URLRequest::make(Settings::testDefaults(), Endpoint::addScreenShot(asBytes));
    ASSERT_TRUE(request && request->body);
    EXPECT_EQ(request->body->str(), encodeBody(asText).value());
    EXPECT_EQ(request->facts, (ExamWindowFacts{c.token, c.timestamp}));
  }
}

}  // namespace
}  // namespace qv
