#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Settings.h"
#include "core/WireEnums.h"

namespace qv {
namespace {

template <class E>
void expectNumbers(const std::vector<std::pair<E, int>>& table, std::int64_t lowest, std::int64_t highest) {
  for (const auto& [value, number] : table) {
    EXPECT_EQ(toNumber(value), number);
    EXPECT_EQ(fromNumber<E>(number), value) << number;
    EXPECT_EQ(nlohmann::json(value), nlohmann::json(number)) << number;
  }
  // Every other number in the range, and one on each side, names no case.
  for (std::int64_t n = lowest - 1; n <= highest + 1; ++n) {
    bool known = false;
    for (const auto& entry : table) known = known || entry.second == n;
    if (!known) {
      EXPECT_FALSE(fromNumber<E>(n).has_value()) << n;
    }
  }
}

TEST(WireEnumsTest, NumbersOfEveryCase) {
  using S = SignInStatus;
  expectNumbers<S>({{S::ok, 0},
                    {S::okAlreadySignedIn, 1},
                    {S::studentNotFound, 2},
                    {S::examNotFound, 3},
                    {S::examIsOver, 4},
                    {S::invalidAdmission, 5},
                    {S::admissionExpired, 6},
                    {S::examCancelled, 7},
                    {S::noAvailableExamToday, 8},
                    {S::clientVersionInvalid, 10},
                    {S::parameterInDataInvalid, 11},
                    {S::noClientConfiguration, 12},
                    {S::unknowError, 13},
                    {S::invalidToken, 103},
                    {S::clientVersionNotAllowed, 107}},
                   0, 110);
  expectNumbers<eClientType>({{eClientType::unknown, 0},
                              {eClientType::windows, 1},
                              {eClientType::mac, 2},
                              {eClientType::linuxOS, 3},
                              {eClientType::chromebook, 4}},
                             0, 4);
  expectNumbers<eSignOutMethod>({{eSignOutMethod::userChoice, 2}, {eSignOutMethod::examEnded, 3}}, 0, 3);
  expectNumbers<eDataFormat>({{eDataFormat::none, 0},
                              {eDataFormat::text, 1},
                              {eDataFormat::image, 2},
                              {eDataFormat::audio, 3},
                              {eDataFormat::fileList, 4},
                              {eDataFormat::stringList, 5},
                              {eDataFormat::rtf, 6},
                              {eDataFormat::csv, 7}},
                             0, 7);
  expectNumbers<eApplicationType>(
      {{eApplicationType::none, 0}, {eApplicationType::application, 1}, {eApplicationType::browser, 2}}, 0,
      2);
  expectNumbers<eVirtualMachineType>({{eVirtualMachineType::none, 0},
                                      {eVirtualMachineType::VMWare, 1},
                                      {eVirtualMachineType::virtualPC, 2},
                                      {eVirtualMachineType::virtualBox, 4},
                                      {eVirtualMachineType::parallels, 8}},
                                     0, 16);
  expectNumbers<MessageType>({{MessageType::success, 0}, {MessageType::error, 1}, {MessageType::loading, 2}},
                             0, 2);
}

TEST(WireEnumsTest, NamedLookUpsMatchTheGenericOne) {
  EXPECT_EQ(fromNumber<SignInStatus>(9), std::nullopt);
  EXPECT_EQ(fromNumber<SignInStatus>(107), SignInStatus::clientVersionNotAllowed);
  EXPECT_EQ(fromNumber<eClientType>(2), eClientType::mac);
  EXPECT_EQ(fromNumber<eSignOutMethod>(1), std::nullopt);
  EXPECT_EQ(fromNumber<eDataFormat>(7), eDataFormat::csv);
  EXPECT_EQ(fromNumber<eApplicationType>(2), eApplicationType::browser);
  for (int n : {3, 5, 6, 7}) EXPECT_EQ(fromNumber<eVirtualMachineType>(n), std::nullopt) << n;
  EXPECT_EQ(fromNumber<MessageType>(3), std::nullopt);
  EXPECT_EQ(fromNumber<SignInStatus>(std::int64_t{1} << 32), std::nullopt);  // would alias 0 as an int
}

TEST(WireEnumsTest, WrittenAsBareIntegersInsideBodies) {
  const nlohmann::json body = {{"Action", eSignOutMethod::examEnded},
                               {"Type", eVirtualMachineType::parallels},
                               {"Format", eDataFormat::csv},
                               {"Result", SignInStatus::unknowError}};
  EXPECT_EQ(body.dump(), R"({"Action":3,"Format":7,"Result":13,"Type":8})");
}

TEST(WireEnumsTest, SignInStatusFromTheAnswerNeverFails) {
  using nlohmann::json;
  struct Case {
    json value;
    SignInStatus expected;
  };
  const Case cases[] = {
      {json(0), SignInStatus::ok},
      {json(103), SignInStatus::invalidToken},
      {json(107), SignInStatus::clientVersionNotAllowed},
      {json(9), SignInStatus::unknowError},
      {json(104), SignInStatus::unknowError},
      {json(-1), SignInStatus::unknowError},
      {json(4294967296LL), SignInStatus::unknowError},
      // Parsed answers hold non-negative numbers as unsigned; above INT64_MAX they must not wrap.
      {json::parse("103"), SignInStatus::invalidToken},
      {json::parse("18446744073709551615"), SignInStatus::unknowError},
      {json::parse("18446744073709551603"), SignInStatus::unknowError},  // -13 if wrapped
      {json::parse("9223372036854775808"), SignInStatus::unknowError},
      {json(2.0), SignInStatus::studentNotFound},
      {json(2.5), SignInStatus::unknowError},
      {json(1e300), SignInStatus::unknowError},
      {json("2"), SignInStatus::unknowError},
      {json(nullptr), SignInStatus::unknowError},
      {json(true), SignInStatus::unknowError},
      {json::object(), SignInStatus::unknowError},
  };
  for (const auto& c : cases) EXPECT_EQ(signInStatusFromJson(c.value), c.expected) << c.value.dump();
}

TEST(WireEnumsTest, DanishDescriptions) {
  EXPECT_EQ(description(SignInStatus::ok, "www.example.dk"), "Ok");
  EXPECT_EQ(description(SignInStatus::okAlreadySignedIn, "www.example.dk"),
            "Ok \xE2\x80\x93 Elev er allerede tilmeldt (ved genstart af klient indenfor eksamens perioden)");
  EXPECT_EQ(description(SignInStatus::invalidAdmission, "www.example.dk"),
            "Tilmelding kan kun ske på samme dato som eksamen er berammet");
  EXPECT_EQ(description(SignInStatus::noAvailableExamToday, "www.example.dk"),
            "Elev er ikke tilmeldt eksamen i dag. Login kun muligt på eksamensdagen");
  EXPECT_EQ(description(SignInStatus::unknowError, "www.example.dk"),
            "Der er sket en ukendt fejl, login ikke muligt");
  EXPECT_EQ(description(SignInStatus::invalidToken, "www.example.dk"), "Ugyldigt token");

  const std::string version = "Klient version ikke tilladt (download nyere version på www.example.dk)";
  EXPECT_EQ(description(SignInStatus::clientVersionInvalid, "www.example.dk"), version);
  EXPECT_EQ(description(SignInStatus::clientVersionNotAllowed, "www.example.dk"), version);

  for (int n = 0; n <= 107; ++n) {
    if (auto status = fromNumber<SignInStatus>(n)) {
      const std::string text = description(*status, "www.example.dk");
      EXPECT_FALSE(text.empty()) << n;
      EXPECT_NE(text.back(), '.') << n;
    }
  }
}

}  // namespace
}  // namespace qv
