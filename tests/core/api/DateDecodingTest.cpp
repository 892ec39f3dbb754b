#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Formats.h"
#include "core/api/DateDecoding.h"

namespace qv {
namespace {

// 2024-01-15 10:00:00 UTC (winter) and 2024-07-15 10:00:00 UTC (summer) in seconds since 2001.
constexpr double kWinter = 727005600.0;
constexpr double kSummer = 742730400.0;

struct DateCase {
  std::string text;
  std::optional<double> expected;  // seconds since 2001; none when the text must be refused
};

void PrintTo(const DateCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class DateTextTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTextTest, DecodesToTheInstantItNames) {
  const auto& c = GetParam();
  const auto date = decodeBackendDate(c.text);
  ASSERT_EQ(date.has_value(), c.expected.has_value()) << c.text;
  if (date) {
    EXPECT_DOUBLE_EQ(date->seconds, *c.expected) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DateTextTest,
    ::testing::Values(
        // With a zone designator: the instant itself.
        DateCase{"2024-01-15T10:00:00.250Z", kWinter + 0.25}, DateCase{"2024-01-15T10:00:00Z", kWinter},
        DateCase{"2024-01-15T12:00:00+02:00", kWinter},
        DateCase{"2024-01-15T12:00:00.250+02:00", kWinter + 0.25},
        DateCase{"2024-01-15T07:30:00-02:30", kWinter}, DateCase{"2024-01-15T12:00:00+0200", kWinter},
        // Seven digits of a fraction, as .NET writes them: kept to the millisecond.
        DateCase{"2024-01-15T10:00:00.1234567Z", kWinter + 0.123},
        DateCase{"2024-01-15T12:00:00.1234567+02:00", kWinter + 0.123},
        DateCase{"2024-01-15T10:00:00.5Z", kWinter + 0.5},
        // Without a zone: Copenhagen wall time, one hour ahead of UTC in winter and two in summer.
        DateCase{"2024-01-15T11:00:00", kWinter}, DateCase{"2024-01-15T11:00:00.250", kWinter + 0.25},
        DateCase{"2024-07-15T12:00:00", kSummer}, DateCase{"2024-07-15T12:00:00.999", kSummer + 0.999},
        DateCase{"2024-07-15T12:00:00.1234567", kSummer + 0.123},
        // Past the last change the zone data lists (2037), the same rule goes on.
        DateCase{"2060-07-15T12:00:00", Date::fromUnix(2857111200.0).seconds},
        DateCase{"2050-01-15T11:00:00", Date::fromUnix(2525853600.0).seconds},
        DateCase{"2050-03-27T02:30:00", Date::fromUnix(2531957400.0).seconds},
        DateCase{"2050-10-30T02:30:00", Date::fromUnix(2550706200.0).seconds},
        // A skipped hour (spring forward) reads with the offset before the change; a repeated hour
        // (fall back) as its later instant.
        DateCase{"2024-03-31T02:30:00", Date::fromUnix(1711848600.0).seconds},
        DateCase{"2024-10-27T02:30:00", Date::fromUnix(1729992600.0).seconds},
        // RFC 1123.
        DateCase{"Mon, 15 Jan 2024 10:00:00 GMT", kWinter},
        DateCase{"Mon, 15 Jan 2024 10:00:00 UTC", kWinter},
        DateCase{"mon, 15 jan 2024 05:00:00 EST", kWinter},
        DateCase{"Mon, 15 Jan 2024 12:00:00 GMT+02:00", kWinter},
        DateCase{"Mon, 15 Jan 2024 12:00:00 +0200", kWinter},
        DateCase{"Mon, 5 Jan 2024 10:00:00 GMT", kWinter - 864000},
        // The ends of what can be written back.
        DateCase{"0000-12-30T00:00:00Z", Date::distantPast().seconds},
        DateCase{"9999-12-31T23:59:59.999Z", 252423993599.999},
        // Refused.
        DateCase{"15-01-2024", std::nullopt}, DateCase{"15.01.2024 10:00", std::nullopt},
        DateCase{"2024-01-15", std::nullopt}, DateCase{"2024-01-15 10:00:00Z", std::nullopt},
        DateCase{"2024-01-15T10:00Z", std::nullopt}, DateCase{"2024-01-15T10:00:00.Z", std::nullopt},
        DateCase{"2024-13-01T10:00:00Z", std::nullopt}, DateCase{"2023-02-29T10:00:00Z", std::nullopt},
        DateCase{"2024-01-15T24:00:00Z", std::nullopt}, DateCase{"2024-01-15T10:00:60Z", std::nullopt},
        DateCase{"2024-01-15T10:00:00+25:00", std::nullopt}, DateCase{"2024-01-15T10:00:00Z ", std::nullopt},
        DateCase{" 2024-01-15T10:00:00Z", std::nullopt}, DateCase{"2024-01-15T10:00:00ZZ", std::nullopt},
        DateCase{"+2024-01-15T10:00:00Z", std::nullopt}, DateCase{"0000-12-30T00:00:00+01:00", std::nullopt},
        DateCase{"Xyz, 15 Jan 2024 10:00:00 GMT", std::nullopt},
        DateCase{"Mon, 15 Foo 2024 10:00:00 GMT", std::nullopt},
        DateCase{"Mon, 15 Jan 2024 10:00:00 CET", std::nullopt}, DateCase{"", std::nullopt},
        DateCase{std::string("2024-01-15T10:00:00\0Z", 21), std::nullopt}));

// A backend time decoded and written again as Copenhagen wall time shows the same hour, also after the
// zone data's last listed change (2037), and the wall time reads back to the same instant.
TEST(DateDecodingTest, CopenhagenTimesRoundTripThroughTheSharedFormats) {
  struct Row {
    const char* utc;
    const char* local;
    bool repeatedHour;  // the wall time occurs twice: it does not name this instant alone
  };
  const Row rows[] = {
      {"2037-03-29T00:59:59Z", "2037-03-29T01:59:59", false},
      {"2037-03-29T01:00:00Z", "2037-03-29T03:00:00", false},
      {"2037-07-01T10:00:00Z", "2037-07-01T12:00:00", false},
      {"2037-10-25T00:59:59Z", "2037-10-25T02:59:59", true},
      {"2037-10-25T01:00:00Z", "2037-10-25T02:00:00", true},
      {"2037-12-01T11:00:00Z", "2037-12-01T12:00:00", false},
      {"2038-03-28T00:59:59Z", "2038-03-28T01:59:59", false},
      {"2038-03-28T01:00:00Z", "2038-03-28T03:00:00", false},
      {"2038-07-01T10:00:00Z", "2038-07-01T12:00:00", false},
      {"2038-10-31T00:59:59Z", "2038-10-31T02:59:59", true},
      {"2038-10-31T01:00:00Z", "2038-10-31T02:00:00", true},
      {"2038-10-31T02:00:00Z", "2038-10-31T03:00:00", false},
      {"2050-03-27T01:00:00Z", "2050-03-27T03:00:00", false},
      {"2050-07-01T10:00:00Z", "2050-07-01T12:00:00", false},
      {"2050-10-30T00:30:00Z", "2050-10-30T02:30:00", true},
      {"2050-10-30T01:30:00Z", "2050-10-30T02:30:00", true},
      {"2050-12-24T17:00:00Z", "2050-12-24T18:00:00", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utc);
    const auto instant = decodeBackendDate(row.utc);
    ASSERT_TRUE(instant.has_value());
    EXPECT_EQ(formatUpload(*instant), std::string(row.local) + ".000");
    if (row.repeatedHour) continue;
    EXPECT_EQ(decodeBackendDate(row.local), instant);
    EXPECT_EQ(parseUploadTimestamp(row.local), instant);
  }
}

TEST(DateDecodingTest, JsonValueInTextForm) {
  EXPECT_DOUBLE_EQ(decodeDate(nlohmann::json("2024-01-15T10:00:00Z"), DateForm::backendText).value().seconds,
                   kWinter);

  const auto number = decodeDate(nlohmann::json(kWinter), DateForm::backendText);
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, DecodingError::Kind::typeMismatch);

  const auto unreadable = decodeDate(nlohmann::json("15-01-2024"), DateForm::backendText);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(unreadable.error().description, "Unrecognized date: 15-01-2024");
}

TEST(DateDecodingTest, JsonValueInReferenceSecondsForm) {
  EXPECT_DOUBLE_EQ(decodeDate(nlohmann::json(123.25), DateForm::referenceSeconds).value().seconds, 123.25);
  EXPECT_DOUBLE_EQ(decodeDate(nlohmann::json(-5), DateForm::referenceSeconds).value().seconds, -5.0);
  EXPECT_FALSE(decodeDate(nlohmann::json("2024-01-15T10:00:00Z"), DateForm::referenceSeconds));
  EXPECT_FALSE(decodeDate(nlohmann::json(HUGE_VAL), DateForm::referenceSeconds));
  EXPECT_FALSE(decodeDate(nlohmann::json(std::nan("")), DateForm::referenceSeconds));
}

TEST(DateDecodingTest, WrittenTextReadsBackExactly) {
  for (const double seconds : {kWinter, kWinter + 0.001, kSummer + 0.999, -1.5, 0.0,
                               Date::distantPast().seconds, 252423993599.999}) {
    const std::string text = encodeBackendDate(Date(seconds));
    const auto back = decodeBackendDate(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->seconds, seconds) << text;
  }
  EXPECT_EQ(encodeBackendDate(Date(kWinter + 0.25)), "2024-01-15T10:00:00.250Z");
  EXPECT_EQ(encodeBackendDate(Date(-0.5)), "2000-12-31T23:59:59.500Z");
}

TEST(DateDecodingTest, WritingClampsWhatNoTextCanHold) {
  EXPECT_EQ(encodeBackendDate(Date(1e300)), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(encodeBackendDate(Date(-1e300)), "0000-12-30T00:00:00.000Z");
  EXPECT_EQ(encodeBackendDate(Date(std::nan(""))), "0000-12-30T00:00:00.000Z");
  EXPECT_EQ(encodeBackendDate(Date(HUGE_VAL)), "9999-12-31T23:59:59.999Z");
}

TEST(DateDecodingTest, EncodeDateTakesTheFormOfTheCoder) {
  EXPECT_EQ(encodeDate(Date(kWinter), DateForm::referenceSeconds), nlohmann::json(kWinter));
  EXPECT_EQ(encodeDate(Date(kWinter), DateForm::backendText), nlohmann::json("2024-01-15T10:00:00.000Z"));
}

TEST(DateDecodingTest, DecodesFromSeveralThreadsAtOnce) {
  // The zone data is loaded on first use by whichever thread comes first.
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 200; ++i) {
        if (decodeBackendDate("2024-07-15T12:00:00") != Date(kSummer)) ++wrong[t];
        if (decodeBackendDate("Mon, 15 Jan 2024 10:00:00 GMT") != Date(kWinter)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace qv
