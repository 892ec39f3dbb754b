#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/api/JSONCamelCaseParser.h"
#include "core/api/KeyRewrite.h"
#include "core/api/MessageResponse.h"

namespace qv {
namespace {

TEST(KeyRewriteTest, LowersOnlyTheFirstCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"Result", "result"},
      {"result", "result"},
      {"CurrentTime", "currentTime"},
      {"UNIToken", "uNIToken"},
      {"RESULT", "rESULT"},
      {"", ""},
      {"1st", "1st"},
      {"_Id", "_Id"},
      {"X", "x"},
      {"\xC3\x86r\xC3\xB8", "\xC3\xA6r\xC3\xB8"},  // Ærø -> ærø
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCE\xA3"},    // ΣΣ -> σΣ
      {"\xD0\x96", "\xD0\xB6"},                    // Ж -> ж
      {"\xC4\xB0x", "i\xCC\x87x"},                 // İ becomes two code points
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},    // Deseret, outside the BMP
      {"\xE2\x84\xAA", "k"},                       // Kelvin sign
      {"\xC3", "\xC3"},                            // cut short: unchanged
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(rewrittenKey(key), expected) << key;
}

TEST(JSONCamelCaseParserTest, RewritesKeysAtEveryLevelAndLeavesValuesAlone) {
  const auto parsed = parseRewritingKeys(
      R"({"Result": 0, "Exam": {"TimeBegin": "X", "Items": [{"Name": "A"}, ["Kept"], "Value"]}, "ok": true})");
  ASSERT_TRUE(parsed) << parsed.error().description;
  const nlohmann::json expected = nlohmann::json::parse(
      R"({"result": 0, "exam": {"timeBegin": "X", "items": [{"name": "A"}, ["Kept"], "Value"]}, "ok": true})");
  EXPECT_EQ(parsed.value(), expected);
}

TEST(JSONCamelCaseParserTest, LaterKeyWinsWhenTwoBecomeOne) {
  EXPECT_EQ(parseRewritingKeys(R"({"Result": 1, "result": 2})").value()["result"], 2);
  EXPECT_EQ(parseRewritingKeys(R"({"result": 1, "Result": 2})").value()["result"], 2);
  EXPECT_EQ(parseRewritingKeys(R"({"Result": 1, "result": 2, "Result": 3})").value()["result"], 3);
  EXPECT_EQ(parseRewritingKeys(R"({"A": {"x": 1}, "a": [2]})").value()["a"], nlohmann::json::array({2}));
}

TEST(JSONCamelCaseParserTest, RefusesWhatIsNotJson) {
  const std::string refused[] = {
      "",
      "   ",
      "{",
      R"({"result": 0} trailing)",
      R"({"result": 0,})",
      "{'result': 0}",
      std::string("{\"message\": \"\xC3\x28\"}"),  // invalid UTF-8 inside a string
      std::string("{\"\xFF\": 1}"),                // invalid UTF-8 in a key
      "{\"result\": 1e400}",                       // beyond a double
      "{\"result\": NaN}",
      "/* comment */ {}",
  };
  for (const auto& text : refused) {
    const auto parsed = parseRewritingKeys(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(parsed.error().description.rfind("The given data was not valid JSON", 0), 0u);
  }
}

TEST(JSONCamelCaseParserTest, NestingIsBounded) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseRewritingKeys(nested(kMaxJsonNesting)));
  EXPECT_FALSE(parseRewritingKeys(nested(kMaxJsonNesting + 1)));
  // Far too deep for any recursion: refused without touching the stack.
  EXPECT_FALSE(parseRewritingKeys(std::string(1000000, '[')));
  std::string objects;
  for (std::size_t i = 0; i <= kMaxJsonNesting; ++i) objects += "{\"A\":";
  EXPECT_FALSE(parseRewritingKeys(objects + "1" + std::string(kMaxJsonNesting + 1, '}')));
}

TEST(JSONCamelCaseParserTest, ParsesIntoTheRecordWithMatchedKeys) {
  const JSONCamelCaseParser<MessageResponse> parser;
  const auto capital =
      parser.parse(R"({"Result": 7, "Message": "Hej", "CurrentTime": "2024-01-15T10:00:00Z"})");
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital.value().result, 7);
  EXPECT_EQ(capital.value().message, "Hej");
  ASSERT_TRUE(capital.value().currentTime);
  EXPECT_EQ(capital.value().currentTime->seconds, 727005600.0);

  EXPECT_EQ(parser.parse(R"({"result": 7})").value().result, 7);
  // RESULT becomes rESULT, which no field has.
  EXPECT_EQ(parser.parse(R"({"RESULT": 7})").value().result, -1);

  // Not an object: the record fails as a type mismatch.
  for (const char* text : {"[]", "\"text\"", "5", "null"}) {
    const auto parsed = parser.parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, DecodingError::Kind::typeMismatch) << text;
  }
}

TEST(JSONCamelCaseParserTest, UsableThroughTheParserInterface) {
  const std::unique_ptr<Parser<MessageResponse>> parser =
      std::make_unique<JSONCamelCaseParser<MessageResponse>>();
  EXPECT_EQ(parser->parse(R"({"Result": 0})").value().result, 0);
}

}  // namespace
}  // namespace qv
