#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/Formats.h"
#include "core/api/Base64.h"
#include "outbox/BodyFacts.h"
#include "outbox/BodyFactsReference.h"
#include "outbox/OutboxFileFormat.h"

namespace qv {
namespace {

TEST(BodyFactsTest, TheScannerAgreesWithTheParserOnEveryForm) {
  const std::string stamp = R"("TimeStamp":"2025-03-01T10:00:00.000")";
  const std::vector<std::string> bodies = {
      R"({"Token":"t1",)" + stamp + R"(,"Data":"QUJD"})",
      R"(  {"Data":[1,-2.5,{"x":[true,false,null]}],"Token":"t1",)" + stamp + "}\n",
      R"({"Token":"t1","Timestamp":"2025-03-01 10:00:00"})",
      R"({"TimeStamp":5,"Timestamp":"2025-03-01 10:00:00"})",  // upper-case member wins even as no string
      R"({"Token":"a","Token":"b"})",                          // the last one counts
      R"({"Token":5})",
      R"({"Token":"t\u00e6"})",
      R"({"Tok\u0065n":"t1"})",
      R"({"Token":"t1","Name":"blåbær \ud83d\ude00 \" \\ \/ \b\f\n\r\t"})",
      "{\"Token\":\"t1\",\"Name\":\"bl\xc3\xa5\"}",
      "{\"Token\":\"t1\",\"Name\":\"\xc3\"}",          // cut UTF-8
      "{\"Token\":\"t1\",\"Name\":\"\xed\xa0\x80\"}",  // encoded surrogate
      "{\"Token\":\"t1\",\"Name\":\"\x01\"}",          // raw control character
      R"({"Token":"t1","Name":"\ud800"})",             // lone surrogate escape
      R"({"Token":"t1","Name":"\x"})",
      R"({"Token":"t1","N":01})",
      R"({"Token":"t1","N":1e999})",
      R"({"Token":"t1","N":123456789012345678901234567890})",
      R"({"Token":"t1","N":-})",
      R"({"Token":"t1","N":[1,]})",
      R"({"Token":"t1",})",
      R"({"Token":"t1"} x)",
      R"({"Token":"t1")",
      R"({"Token":"t1","N":tru})",
      R"({"Token":"t1","N":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      R"(["Token","t1"])",
      "",
      "{}",
      std::string("{\"Token\":\"t1\"}\0\0", 16),           // a NUL byte is no white space
      std::string("{\"Token\":\"t1\",\"N\":1e5}\0x", 24),  // nor where the parser decides
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto expected = test::parsedBodyFacts(body);
    const auto facts = BodyFacts::of(body);
    EXPECT_EQ(facts.token, expected.token);
    EXPECT_EQ(facts.timestamp.has_value(), expected.timestamp.has_value());
    if (facts.timestamp && expected.timestamp) {
      EXPECT_EQ(facts.timestamp->seconds, expected.timestamp->seconds);
    }
    if (body.find('\0') != std::string::npos) {
      EXPECT_EQ(facts.token, std::nullopt) << "a body with a NUL byte is no JSON object";
    }
  }
}

TEST(OutboxPlaintextTest, TheWrittenFormReadsBackForEveryPaddingAndAnyByte) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  for (const std::string& body : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("abcd"), binary}) {
    const StoredRequest request{"AddScreenShot", body};
    const std::string plaintext = outbox_format::encodePlaintext(request);
    // Byte for byte what the JSON library writes for the same object.
    nlohmann::ordered_json object;
    object["endpoint"] = request.endpoint;
    object["body"] = base64Encode(body);
    EXPECT_EQ(plaintext, object.dump());
    EXPECT_EQ(outbox_format::decodePlaintext(plaintext), request);
  }
}

}  // namespace
}  // namespace qv
