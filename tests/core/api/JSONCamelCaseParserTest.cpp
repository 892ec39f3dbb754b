#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/api/ExamInformationResponse.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/KeyRewrite.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequirementResponse.h"
#include "core/api/SignInResponse.h"
#include "core/api/UNITokenResponse.h"
#include "core/http/BackendError.h"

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

// What a record does not read never becomes part of the document; what it reads is kept as the whole
// document would hold it, or as its kind alone where that kind is malformed there anyway.
TEST(JSONCamelCaseParserShapeTest, KeepsOnlyWhatTheRecordReads) {
  struct Case {
    const char* name;
    const JsonShape& shape;
    std::string body;
    const char* kept;
  };
  const Case cases[] = {
      {"unread keys skipped", MessageResponse::jsonShape(),
       R"({"Result": 0, "Padding": [{}, {}, [1, "x"]], "extra": {"result": 1}, "Message": "m"})",
       R"({"result": 0, "message": "m"})"},
      {"container under a scalar key", MessageResponse::jsonShape(),
       R"({"message": {"a": [1, 2]}, "currentTime": ["2024-01-15T10:00:00Z"]})",
       R"({"message": {}, "currentTime": []})"},
      {"later duplicate wins across kinds", MessageResponse::jsonShape(),
       R"({"Result": [1, 2], "result": 3})", R"({"result": 3})"},
      {"not an object keeps its kind", MessageResponse::jsonShape(), R"([{"result": 0}, 1])", "[]"},
      {"a bare text keeps its kind", MessageResponse::jsonShape(), R"("a long text")", R"("")"},
      {"a bare number", MessageResponse::jsonShape(), "5", "5"},
      {"nested record", SignInResponse::jsonShape(),
       R"({"Exam": {"TimeBegin": "b", "Junk": [1], "Id": 7}, "Student": "x", "Other": {"exam": {}}})",
       R"({"exam": {"timeBegin": "b", "id": 7}, "student": ""})"},
      {"text list ends at its first element that is no text", ClientConfiguration::jsonShape(),
       R"({"ProcessIgnoreMac": ["a", "b", {"c": 1}, "d", 5], "Unread": ["e"]})",
       R"({"processIgnoreMac": ["a", "b", null]})"},
      {"text list of texts", RequirementResponse::jsonShape(),
       R"({"Requirement": {"OperatingSystems": ["x", "y"], "MinimumClientVersion": "2"}, "Result": 1})",
       R"({"requirement": {"operatingSystems": ["x", "y"], "minimumClientVersion": "2"}, "result": 1})"},
      {"text where a list belongs", RequirementResponse::jsonShape(),
       R"({"requirement": {"operatingSystems": "x"}})", R"({"requirement": {"operatingSystems": ""}})"},
      {"whole document", kWholeJson, R"({"A": [{"B": 1}], "c": "d"})", R"({"a": [{"b": 1}], "c": "d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseRewritingKeys(c.body, c.shape);
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(parsed.value(), nlohmann::json::parse(c.kept));
  }
}

// The limits count skipped values too: what is refused for the whole document is refused for any record.
TEST(JSONCamelCaseParserShapeTest, LimitsHoldInsideSkippedValues) {
  const auto unreadList = [](std::size_t elements) {
    std::string body = R"({"result": 0, "padding": [)";
    for (std::size_t i = 0; i < elements; ++i) body += i == 0 ? "0" : ",0";
    return body + "]}";
  };
  const auto emptyObjects = [](std::size_t count) {
    std::string body = "[{}";
    for (std::size_t i = 1; i < count; ++i) body += ",{}";
    return body + "]";
  };
  const std::string tooLarge =
      "The given data was too large to decode (more than " + std::to_string(kMaxJsonValues) + " values).";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: decodes
  };
  // Besides the elements: the object, "result" and the array; the array of an array body.
  const Case cases[] = {
      {"values at the cap", unreadList(kMaxJsonValues - 3), ""},
      {"one value over the cap", unreadList(kMaxJsonValues - 2), tooLarge},
      {"tiny objects at the cap", emptyObjects(kMaxJsonValues - 1), ""},
      {"tiny objects over the cap", emptyObjects(kMaxJsonValues), tooLarge},
      {"nested too deeply inside an unread key",
       R"({"padding": )" + std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']') + "}",
       "The given data was not valid JSON (nested more than 512 levels)."},
      {"invalid inside an unread key", R"({"padding": [1, 2,], "result": 0})",
       "The given data was not valid JSON (at byte 19)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const JsonShape* shape : {&MessageResponse::jsonShape(), &kWholeJson}) {
      const auto parsed = parseRewritingKeys(c.body, *shape);
      if (c.error.empty()) {
        EXPECT_TRUE(parsed) << parsed.error().description;
        continue;
      }
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(parsed.error().description, c.error);
      EXPECT_TRUE(parsed.error().bodyUnusable);
    }
  }
}

// Only a body that is no JSON object is marked as one that no other record can be read from.
TEST(JSONCamelCaseParserShapeTest, MarksAnUnusableBody) {
  const std::pair<std::string, bool> cases[] = {
      {"[]", true},
      {"\"text\"", true},
      {"null", true},
      {"<html>", true},
      {R"({"timeBegin": "2024-01-15T10:00:00Z", "timeEnd": "soon"})", false},
      {R"({"timeEnd": "2024-01-15T10:00:00Z"})", false},
  };
  for (const auto& [body, unusable] : cases) {
    const auto parsed = JSONCamelCaseParser<Exam>().parse(body);
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error().bodyUnusable, unusable) << body;
  }
}

template <class T>
void expectSameAsFromTheWholeDocument(const std::string& body) {
  SCOPED_TRACE(body);
  const auto shaped = [&] {
    if constexpr (std::is_same_v<T, BackendError>) {
      return BackendError::parse(body);
    } else {
      return JSONCamelCaseParser<T>().parse(body);
    }
  }();
  const auto whole = decodeRecord<T>(parseRewritingKeys(body).value(), DateForm::backendText);
  ASSERT_TRUE(shaped);
  ASSERT_TRUE(whole);
  if constexpr (std::is_same_v<T, SignInResponse>) {
    // operator== compares the results only.
    EXPECT_EQ(shaped.value().toJson(DateForm::backendText), whole.value().toJson(DateForm::backendText));
  } else if constexpr (std::is_same_v<T, BackendError>) {
    EXPECT_EQ(shaped.value().errorDescription(), whole.value().errorDescription());
    EXPECT_EQ(shaped.value().currentTime, whole.value().currentTime);
  } else {
    EXPECT_EQ(shaped.value(), whole.value());
  }
}

// Every key a record reads is in its shape: answers that set every key decode as from the whole document.
TEST(JSONCamelCaseParserShapeTest, EveryReadKeyIsKept) {
  SignInResponse signIn;
  signIn.result = SignInStatus::okAlreadySignedIn;
  signIn.resultCode = 1;
  signIn.hasExam = true;
  signIn.message = "m";
  signIn.token = "t";
  signIn.currentTime = Date(727005600.0);
  signIn.student = {"n", "u", "c"};
  signIn.exam = {7, 2, "c", "d", Date(727002000.0), Date(727016400.0), 30, 15};
  ClientConfiguration& c = signIn.clientConfiguration;
  c.minimumClientVersionMac = "9";
  std::int64_t n = 1000;
  for (auto* member :
       {&c.minimumHarddiskSpace, &c.notifyBoxDisplayTime, &c.threadsDelayedMin, &c.threadsDelayedMax,
        &c.heartbeatPulseMin, &c.heartbeatPulseMax, &c.screenPolltime, &c.screenChangedPercent,
        &c.screenChangedPercentMac, &c.screenSendDelay, &c.screenForceSendTime, &c.adapterPolltime,
        &c.clipboardPolltime, &c.frontAppPolltime, &c.processPolltime}) {
    *member = ++n;
  }
  c.includeLogfile = true;
  c.processIgnoreMac = {"a", "b"};
  c.keystrokePolltime = 42;
  c.disableOfflineFiles = true;
  c.disableClientUpload = true;
  const std::string signInBody = signIn.toJson(DateForm::backendText).dump();
  expectSameAsFromTheWholeDocument<SignInResponse>(signInBody);
  const auto decoded = JSONCamelCaseParser<SignInResponse>().parse(signInBody);
  EXPECT_EQ(decoded.value().toJson(DateForm::backendText), signIn.toJson(DateForm::backendText));

  const std::string exam =
      R"({"id": 7, "status": 2, "code": "c", "description": "d", "timeBegin": "2024-01-15T09:00:00Z",
          "timeEnd": "2024-01-15T13:00:00Z", "studentTimeExt": 30, "timeEndExt": 15})";
  expectSameAsFromTheWholeDocument<ExamInformationResponse>(
      R"({"result": 0, "currentTime": "2024-01-15T10:00:00Z", "message": "m",
          "student": {"name": "n", "username": "u", "classname": "c"}, "exam": )" +
      exam + R"(, "disableOfflineFiles": true, "disableClientUpload": true})");
  expectSameAsFromTheWholeDocument<MessageResponse>(
      R"({"result": 3, "message": "m", "currentTime": "2024-01-15T10:00:00Z"})");
  expectSameAsFromTheWholeDocument<UNITokenResponse>(
      R"({"result": 0, "message": "m", "currentTime": "2024-01-15T10:00:00Z", "uniToken": "u",
          "tokenHint": "h"})");
  expectSameAsFromTheWholeDocument<RequirementResponse>(
      R"({"result": 0, "requirement": {"operatingSystems": ["x"], "minimumClientVersion": "2",
          "minimumHarddiskSpace": "5"}})");
  expectSameAsFromTheWholeDocument<BackendError>(
      R"({"result": 103, "message": "m", "currentTime": "2024-01-15T10:00:00Z"})");
}

}  // namespace
}  // namespace qv
