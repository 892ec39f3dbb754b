// Lenient decoding of the answers besides the sign-in answer.
#include <gtest/gtest.h>

#include <string>

#include "core/api/ExamInformationResponse.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequirementResponse.h"
#include "core/api/UNITokenResponse.h"

namespace qv {
namespace {

template <class T>
T decode(const std::string& text) {
  auto parsed = JSONCamelCaseParser<T>().parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : T{};
}

template <class T>
bool fails(const std::string& text) {
  return !JSONCamelCaseParser<T>().parse(text);
}

constexpr double kJanuaryMorning = 727005600.0;  // 2024-01-15T10:00:00Z

TEST(ResponseRecordsTest, MessageResponse) {
  EXPECT_EQ(decode<MessageResponse>("{}"), (MessageResponse{-1, "", std::nullopt}));
  EXPECT_EQ(
      decode<MessageResponse>(R"({"Result": 0, "Message": "ok", "CurrentTime": "2024-01-15T10:00:00Z"})"),
      (MessageResponse{0, "ok", Date(kJanuaryMorning)}));
  EXPECT_EQ(decode<MessageResponse>(R"({"result": "0", "message": 5, "currentTime": 727005600})"),
            (MessageResponse{-1, "", std::nullopt}));
  EXPECT_EQ(decode<MessageResponse>(R"({"result": null, "message": null, "currentTime": null})"),
            (MessageResponse{-1, "", std::nullopt}));
  EXPECT_TRUE(fails<MessageResponse>("[]"));
}

TEST(ResponseRecordsTest, UNITokenResponse) {
  EXPECT_EQ(decode<UNITokenResponse>("{}"), (UNITokenResponse{-1, "", std::nullopt, "", ""}));
  EXPECT_EQ(decode<UNITokenResponse>(R"({"Result": 0, "UniToken": "abc", "TokenHint": "h"})"),
            (UNITokenResponse{0, "", std::nullopt, "abc", "h"}));
  // A key written UNIToken becomes uNIToken, which is not uniToken.
  EXPECT_EQ(decode<UNITokenResponse>(R"({"UNIToken": "abc"})").uniToken, "");
  EXPECT_EQ(decode<UNITokenResponse>(R"({"uniToken": 1, "tokenHint": true})").uniToken, "");
}

TEST(ResponseRecordsTest, ExamInformationResponse) {
  const auto empty = decode<ExamInformationResponse>("{}");
  EXPECT_EQ(empty, (ExamInformationResponse{-1, std::nullopt, "", std::nullopt, std::nullopt, false, false}));

  const auto full = decode<ExamInformationResponse>(R"({"Result": 0, "Message": "m",
      "CurrentTime": "Mon, 15 Jan 2024 10:00:00 GMT", "Student": {"Name": "N"},
      "Exam": {"TimeBegin": "2024-01-15T10:00:00Z", "TimeEnd": "2024-01-15T12:00:00Z", "TimeEndExt": 10},
      "DisableOfflineFiles": true, "DisableClientUpload": true})");
  EXPECT_EQ(full.result, 0);
  EXPECT_EQ(full.currentTime, Date(kJanuaryMorning));
  EXPECT_EQ(full.student, (Student{"N", "", ""}));
  ASSERT_TRUE(full.exam);
  EXPECT_EQ(full.exam->timeEndExt, 10);
  EXPECT_TRUE(full.disableOfflineFiles);
  EXPECT_TRUE(full.disableClientUpload);

  // An exam without a readable end is no exam; the other fields keep their values.
  const auto noEnd = decode<ExamInformationResponse>(
      R"({"result": 0, "exam": {"timeBegin": "2024-01-15T10:00:00Z"}, "disableClientUpload": true})");
  EXPECT_FALSE(noEnd.exam);
  EXPECT_EQ(noEnd.result, 0);
  EXPECT_TRUE(noEnd.disableClientUpload);

  const auto malformed = decode<ExamInformationResponse>(
      R"({"student": "x", "exam": 5, "disableOfflineFiles": "true", "disableClientUpload": 1})");
  EXPECT_FALSE(malformed.student);
  EXPECT_FALSE(malformed.exam);
  EXPECT_FALSE(malformed.disableOfflineFiles);
  EXPECT_FALSE(malformed.disableClientUpload);
}

TEST(ResponseRecordsTest, RequirementResponse) {
  EXPECT_EQ(decode<RequirementResponse>("{}"), (RequirementResponse{-1, std::nullopt}));
  EXPECT_EQ(decode<RequirementResponse>(R"({"requirement": []})").requirement, std::nullopt);

  const auto emptyRequirement = decode<RequirementResponse>(R"({"Requirement": {}})");
  ASSERT_TRUE(emptyRequirement.requirement);
  EXPECT_EQ(*emptyRequirement.requirement,
            (RequirementResponse::Requirement{{}, std::nullopt, std::nullopt}));

  const auto full = decode<RequirementResponse>(R"({"Result": 0, "Requirement": {
      "OperatingSystems": ["macOS 12", "macOS 13"], "MinimumClientVersion": "2.0",
      "MinimumHarddiskSpace": "2000000000"}})");
  EXPECT_EQ(full.result, 0);
  EXPECT_EQ(*full.requirement,
            (RequirementResponse::Requirement{{"macOS 12", "macOS 13"}, "2.0", 2000000000}));

  const std::pair<std::string, std::optional<std::int64_t>> space[] = {
      {"2000000000", 2000000000}, {"\"2000000000\"", 2000000000}, {"\"2GB\"", std::nullopt},
      {"\"\"", std::nullopt},     {"2.5", std::nullopt},          {"true", std::nullopt},
  };
  for (const auto& [value, expected] : space) {
    const auto r = decode<RequirementResponse>(R"({"requirement": {"minimumHarddiskSpace": )" + value + "}}");
    EXPECT_EQ(r.requirement->minimumHarddiskSpace, expected) << value;
  }
  const auto mixed = decode<RequirementResponse>(
      R"({"requirement": {"operatingSystems": ["a", 1], "minimumClientVersion": 2}})");
  EXPECT_TRUE(mixed.requirement->operatingSystems.empty());
  EXPECT_FALSE(mixed.requirement->minimumClientVersion);
}

TEST(ResponseRecordsTest, ExamAlone) {
  const auto e = decode<Exam>(R"({"id": "7", "status": 1.5, "code": 3, "description": null,
      "timeBegin": "2024-01-15T10:00:00Z", "timeEnd": "2024-01-15T10:00:00Z", "studentTimeExt": 30.0,
      "timeEndExt": "5"})");
  EXPECT_EQ(e.id, 0);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.code, "");
  EXPECT_EQ(e.description, "");
  EXPECT_EQ(e.studentTimeExt, 30);
  EXPECT_EQ(e.timeEndExt, 0);

  const std::pair<std::string, DecodingError::Kind> failures[] = {
      {R"({"timeEnd": "2024-01-15T10:00:00Z"})", DecodingError::Kind::keyNotFound},
      {R"({"timeBegin": null, "timeEnd": "2024-01-15T10:00:00Z"})", DecodingError::Kind::valueNotFound},
      {R"({"timeBegin": 1, "timeEnd": "2024-01-15T10:00:00Z"})", DecodingError::Kind::typeMismatch},
      {R"({"timeBegin": "2024-01-15T10:00:00Z", "timeEnd": "soon"})", DecodingError::Kind::dataCorrupted},
      {"[]", DecodingError::Kind::typeMismatch},
  };
  for (const auto& [text, kind] : failures) {
    const auto parsed = JSONCamelCaseParser<Exam>().parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, kind) << text;
  }
  EXPECT_EQ(JSONCamelCaseParser<Exam>()
                .parse(R"({"timeBegin": "2024-01-15T10:00:00Z", "timeEnd": "soon"})")
                .error()
                .description,
            "Unrecognized date: soon");
}

}  // namespace
}  // namespace qv
