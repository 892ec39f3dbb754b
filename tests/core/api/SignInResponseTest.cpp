#include <gtest/gtest.h>

#include <string>

#include "core/api/JSONCamelCaseParser.h"
#include "core/api/SignInResponse.h"

namespace qv {
namespace {

using nlohmann::json;

SignInResponse decodeSignIn(const std::string& text) {
  auto parsed = JSONCamelCaseParser<SignInResponse>().parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : SignInResponse{};
}

// Every field, as opposed to operator==, which compares the results only.
void expectSameValues(const SignInResponse& a, const SignInResponse& b) {
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.token, b.token);
  EXPECT_EQ(a.currentTime, b.currentTime);
  EXPECT_EQ(a.student, b.student);
  EXPECT_EQ(a.exam, b.exam);
  EXPECT_EQ(a.clientConfiguration, b.clientConfiguration);
  EXPECT_EQ(a.resultCode, b.resultCode);
  EXPECT_EQ(a.hasExam, b.hasExam);
}

constexpr const char* kAccepted = R"({
  "Result": 1, "Message": "", "Token": "8c6d7e0a-0b5e-4d7e-9a51-3f3f1a8b2c11",
  "CurrentTime": "2024-01-15T10:00:00.123Z",
  "Student": {"Name": "Åse Ørsted", "Username": "aase01", "Classname": "3.b"},
  "Exam": {"Id": 4711, "Status": 2, "Code": "MAT-A", "Description": "Matematik A",
           "TimeBegin": "2024-01-15T09:00:00", "TimeEnd": "2024-01-15T13:00:00.5+01:00",
           "StudentTimeExt": 30, "TimeEndExt": 15},
  "ClientConfiguration": {"ScreenPolltime": "3000", "KeystrokePolltime": 30, "IncludeLogfile": true,
                          "ProcessIgnoreMac": ["Finder"]}
})";

TEST(SignInResponseTest, EmptyObjectGivesEveryDefault) {
  const auto r = decodeSignIn("{}");
  EXPECT_EQ(r.result, SignInStatus::unknowError);
  EXPECT_EQ(r.resultCode, -1);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.token, "");
  EXPECT_FALSE(r.currentTime);
  EXPECT_EQ(r.student, Student{});
  EXPECT_EQ(r.exam, Exam::missing());
  EXPECT_EQ(r.exam.timeBegin, Date::distantPast());
  EXPECT_EQ(r.exam.timeEnd, Date::distantPast());
  EXPECT_FALSE(r.hasExam);
  EXPECT_EQ(r.clientConfiguration, ClientConfiguration::defaults());
}

TEST(SignInResponseTest, DecodesAFullAnswer) {
  const auto r = decodeSignIn(kAccepted);
  EXPECT_EQ(r.result, SignInStatus::okAlreadySignedIn);
  EXPECT_EQ(r.resultCode, 1);
  EXPECT_EQ(r.token, "8c6d7e0a-0b5e-4d7e-9a51-3f3f1a8b2c11");
  EXPECT_EQ(r.currentTime, Date(727005600.123));
  EXPECT_EQ(r.student, (Student{"Åse Ørsted", "aase01", "3.b"}));
  ASSERT_TRUE(r.hasExam);
  EXPECT_EQ(r.exam.id, 4711);
  EXPECT_EQ(r.exam.status, 2);
  EXPECT_EQ(r.exam.code, "MAT-A");
  EXPECT_EQ(r.exam.description, "Matematik A");
  EXPECT_EQ(r.exam.timeBegin, Date(727005600.0 - 7200));  // 09:00 in Copenhagen in winter
  EXPECT_EQ(r.exam.timeEnd, Date(727005600.5 + 7200));
  EXPECT_EQ(r.exam.studentTimeExt, 30);
  EXPECT_EQ(r.exam.timeEndExt, 15);
  EXPECT_EQ(r.clientConfiguration.screenPolltime, 3000);
  EXPECT_EQ(r.clientConfiguration.keystrokePolltime, 30);
  EXPECT_TRUE(r.clientConfiguration.includeLogfile);
  EXPECT_EQ(r.clientConfiguration.processIgnoreMac, std::vector<std::string>{"Finder"});
}

TEST(SignInResponseTest, MalformedFieldsTakeTheirDefaults) {
  const auto r = decodeSignIn(R"({"result": "0", "message": 5, "token": ["t"], "currentTime": 727005600,
                            "student": "Åse", "exam": [], "clientConfiguration": "fast"})");
  EXPECT_EQ(r.resultCode, -1);
  EXPECT_EQ(r.result, SignInStatus::unknowError);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.token, "");
  EXPECT_FALSE(r.currentTime);
  EXPECT_EQ(r.student, Student{});
  EXPECT_FALSE(r.hasExam);
  EXPECT_EQ(r.clientConfiguration, ClientConfiguration::defaults());

  EXPECT_EQ(decodeSignIn(R"({"currentTime": "15-01-2024"})").currentTime, std::nullopt);
  EXPECT_EQ(decodeSignIn(R"({"clientConfiguration": [1]})").clientConfiguration,
            ClientConfiguration::defaults());
  EXPECT_EQ(decodeSignIn(R"({"student": {"name": 1, "username": "u"}})").student, (Student{"", "u", ""}));
}

TEST(SignInResponseTest, ResultCodeAndStatus) {
  const std::tuple<std::string, std::int64_t, SignInStatus> cases[] = {
      {"0", 0, SignInStatus::ok},
      {"0.0", 0, SignInStatus::ok},
      {"9", 9, SignInStatus::unknowError},
      {"103", 103, SignInStatus::invalidToken},
      {"104", 104, SignInStatus::unknowError},
      {"107", 107, SignInStatus::clientVersionNotAllowed},
      {"-3", -3, SignInStatus::unknowError},
      {"9223372036854775807", 9223372036854775807, SignInStatus::unknowError},
      {"9223372036854775808", -1, SignInStatus::unknowError},
      {"0.5", -1, SignInStatus::unknowError},
      {"null", -1, SignInStatus::unknowError},
      {"true", -1, SignInStatus::unknowError},
  };
  for (const auto& [value, code, status] : cases) {
    const auto r = decodeSignIn(R"({"Result": )" + value + "}");
    EXPECT_EQ(r.resultCode, code) << value;
    EXPECT_EQ(r.result, status) << value;
  }
}

TEST(SignInResponseTest, ExamNeedsBothTimes) {
  const auto onlyBegin =
      decodeSignIn(R"({"result": 0, "exam": {"id": 3, "timeBegin": "2024-01-15T10:00:00Z"}})");
  EXPECT_FALSE(onlyBegin.hasExam);
  EXPECT_EQ(onlyBegin.exam, Exam::missing());

  const auto unreadable =
      decodeSignIn(R"({"exam": {"timeBegin": "2024-01-15T10:00:00Z", "timeEnd": "15-01-2024"}})");
  EXPECT_FALSE(unreadable.hasExam);
  EXPECT_FALSE(decodeSignIn(R"({"exam": {"timeBegin": null, "timeEnd": "2024-01-15T10:00:00Z"}})").hasExam);

  const auto onlyTimes = decodeSignIn(R"({"Exam": {"TimeBegin": "2024-01-15T10:00:00Z",
                                             "TimeEnd": "2024-01-15T12:00:00Z"}})");
  ASSERT_TRUE(onlyTimes.hasExam);
  EXPECT_EQ(onlyTimes.exam.id, 0);
  EXPECT_EQ(onlyTimes.exam.status, 0);
  EXPECT_EQ(onlyTimes.exam.code, "");
  EXPECT_EQ(onlyTimes.exam.description, "");
  EXPECT_EQ(onlyTimes.exam.studentTimeExt, 0);
  EXPECT_EQ(onlyTimes.exam.timeEndExt, 0);
  EXPECT_EQ(onlyTimes.exam.timeEnd, Date(727005600.0 + 7200));
}

TEST(SignInResponseTest, FailureText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"result": 9, "message": ""})", "Der er sket en ukendt fejl, login ikke muligt (kode 9)"},
      {R"({"result": 9, "message": " \t\r\n "})", "Der er sket en ukendt fejl, login ikke muligt (kode 9)"},
      {R"({"result": 103, "message": "  Token udløbet\n"})", "Token udløbet (kode 103)"},
      {R"({"result": 2})", "Elev ikke fundet (brugernavn eller adgangskode er ugyldig) (kode 2)"},
      {R"({"result": 107})",
       "Klient version ikke tilladt (download nyere version på www.example.dk) (kode 107)"},
      {R"({})", "Der er sket en ukendt fejl, login ikke muligt (kode -1)"},
      {R"({"result": -7, "message": "\u00a0Nej\u3000"})", "Nej (kode -7)"},
      {R"({"result": 0, "exam": null, "token": "8c6d7e0a-0b5e-4d7e-9a51-3f3f1a8b2c11"})",
       "Login-svaret fra Quorvantis-serveren var ufuldstændigt (prøve mangler). Kontakt Quorvantis."},
      {R"({"result": 1, "token": "", "exam": {"timeBegin": "2024-01-15T10:00:00Z",
                                              "timeEnd": "2024-01-15T12:00:00Z"}})",
       "Login-svaret fra Quorvantis-serveren var ufuldstændigt (token mangler). Kontakt Quorvantis."},
  };
  for (const auto& [answer, text] : cases)
    EXPECT_EQ(decodeSignIn(answer).failureText("www.example.dk"), text) << answer;
}

TEST(SignInResponseTest, EqualWhenResultsAreEqual) {
  const auto a = decodeSignIn(R"({"result": 0, "token": "a"})");
  const auto b = decodeSignIn(R"({"result": 0, "token": "b", "message": "x"})");
  const auto c = decodeSignIn(R"({"result": 4, "token": "a"})");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST(SignInResponseTest, RoundTripInBothDateForms) {
  const auto original = decodeSignIn(kAccepted);
  for (const DateForm form : {DateForm::backendText, DateForm::referenceSeconds}) {
    const auto written = original.toJson(form);
    // Read back as the session file does: from its own text, without a key rewrite.
    const auto back = SignInResponse::fromJson(json::parse(written.dump()), form);
    ASSERT_TRUE(back);
    expectSameValues(back.value(), original);
  }
  EXPECT_TRUE(original.toJson(DateForm::referenceSeconds)["exam"]["timeBegin"].is_number());
  EXPECT_EQ(original.toJson(DateForm::backendText)["exam"]["timeBegin"], "2024-01-15T08:00:00.000Z");
}

TEST(SignInResponseTest, WrittenForm) {
  const auto r = decodeSignIn(R"({"result": 9})");
  const auto written = r.toJson(DateForm::referenceSeconds);
  const std::vector<std::string> keys = {
      "result", "message", "token", "student", "exam", "clientConfiguration", "resultCode", "hasExam"};
  std::vector<std::string> writtenKeys;
  for (const auto& item : written.items()) writtenKeys.push_back(item.key());
  EXPECT_EQ(writtenKeys, keys);  // no "currentTime" without a value
  EXPECT_EQ(written["result"], 13);
  EXPECT_EQ(written["resultCode"], 9);
  EXPECT_EQ(written["exam"]["timeBegin"], Date::distantPast().seconds);
  EXPECT_EQ(written["student"],
            nlohmann::ordered_json::parse(R"({"name": "", "username": "", "classname": ""})"));

  // Derived again on reading: the status's number and an exam that is always there.
  const auto back = SignInResponse::fromJson(json::parse(written.dump()), DateForm::referenceSeconds).value();
  EXPECT_EQ(back.resultCode, 13);
  EXPECT_EQ(back.result, SignInStatus::unknowError);
  EXPECT_TRUE(back.hasExam);
  EXPECT_EQ(back.exam, Exam::missing());
  EXPECT_FALSE(back.currentTime);

  // Exam::missing survives the text form too.
  const auto text =
      SignInResponse::fromJson(json::parse(r.toJson(DateForm::backendText).dump()), DateForm::backendText)
          .value();
  EXPECT_EQ(text.exam, Exam::missing());
}

}  // namespace
}  // namespace qv
