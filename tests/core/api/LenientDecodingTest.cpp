#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/api/LenientDecoding.h"

namespace qv {
namespace {

using nlohmann::json;

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

struct IntegerCase {
  std::string jsonText;
  std::optional<std::int64_t> strict;   // lenient::integer
  std::optional<std::int64_t> lenient;  // lenient::integerOrDecimalText
};

TEST(LenientDecodingTest, Integers) {
  const IntegerCase cases[] = {
      {"3000", 3000, 3000},
      {"-5", -5, -5},
      {"0", 0, 0},
      {"5.0", 5, 5},  // a fraction of zero counts as whole
      {"1e3", 1000, 1000},
      {"3000.5", std::nullopt, std::nullopt},
      {"9223372036854775807", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"-99999999999999999999", std::nullopt, std::nullopt},
      // Just below the range: the nearest double is -2^63, which must not pass for it.
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-9223372036854776832", std::nullopt, std::nullopt},
      {"-9223372036854775808.0", std::nullopt, std::nullopt},
      {"-9223372036854775807", kMin + 1, kMin + 1},
      {"9223372036854775807.0", std::nullopt, std::nullopt},
      {"9.3e18", std::nullopt, std::nullopt},
      {"-9.3e18", std::nullopt, std::nullopt},
      {"1e308", std::nullopt, std::nullopt},
      {"\"3000\"", std::nullopt, 3000},
      {"\"+3000\"", std::nullopt, 3000},
      {"\"0003000\"", std::nullopt, 3000},
      {"\"-5\"", std::nullopt, -5},
      {"\"-0\"", std::nullopt, 0},
      {"\"9223372036854775807\"", std::nullopt, kMax},
      {"\"-9223372036854775808\"", std::nullopt, kMin},
      {"\"00000000000000000000000000009223372036854775807\"", std::nullopt, kMax},
      {"\"9223372036854775808\"", std::nullopt, std::nullopt},
      {"\"-9223372036854775809\"", std::nullopt, std::nullopt},
      {"\"99999999999999999999\"", std::nullopt, std::nullopt},
      {"\" 3000\"", std::nullopt, std::nullopt},
      {"\"3000 \"", std::nullopt, std::nullopt},
      {"\"3000ms\"", std::nullopt, std::nullopt},
      {"\"3,000\"", std::nullopt, std::nullopt},
      {"\"3000.0\"", std::nullopt, std::nullopt},
      {"\"\"", std::nullopt, std::nullopt},
      {"\"+\"", std::nullopt, std::nullopt},
      {"\"-\"", std::nullopt, std::nullopt},
      {"\"+-5\"", std::nullopt, std::nullopt},
      {"\"--5\"", std::nullopt, std::nullopt},
      {"\"0x10\"", std::nullopt, std::nullopt},
      {"\"\xD9\xA3\"", std::nullopt, std::nullopt},  // an Arabic-Indic digit
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"{\"a\": 1}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.jsonText);
    EXPECT_EQ(lenient::integer(value), c.strict) << c.jsonText;
    EXPECT_EQ(lenient::integerOrDecimalText(value), c.lenient) << c.jsonText;
  }
  EXPECT_EQ(lenient::integer(json(HUGE_VAL)), std::nullopt);
  EXPECT_EQ(lenient::integer(json(std::nan(""))), std::nullopt);
  EXPECT_EQ(lenient::decimalInteger(std::string("12\0"
                                                "3",
                                                4)),
            std::nullopt);
}

TEST(LenientDecodingTest, OtherKinds) {
  EXPECT_EQ(lenient::text(json("a")), "a");
  EXPECT_EQ(lenient::text(json(5)), std::nullopt);
  EXPECT_EQ(lenient::text(json(nullptr)), std::nullopt);

  EXPECT_EQ(lenient::boolean(json(true)), true);
  EXPECT_EQ(lenient::boolean(json(false)), false);
  EXPECT_EQ(lenient::boolean(json(1)), std::nullopt);
  EXPECT_EQ(lenient::boolean(json("true")), std::nullopt);

  EXPECT_EQ(lenient::textList(json::parse(R"(["a", "b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lenient::textList(json::array()), std::vector<std::string>{});
  EXPECT_EQ(lenient::textList(json::parse(R"(["a", 1])")), std::nullopt);
  EXPECT_EQ(lenient::textList(json::parse(R"(["a", null])")), std::nullopt);
  EXPECT_EQ(lenient::textList(json("a")), std::nullopt);
}

TEST(LenientDecodingTest, FieldIsNullWhenMissingOrNotAnObject) {
  const json object = json::parse(R"({"a": 1, "n": null})");
  EXPECT_EQ(lenient::field(object, "a"), 1);
  EXPECT_TRUE(lenient::field(object, "n").is_null());
  EXPECT_TRUE(lenient::field(object, "b").is_null());
  EXPECT_TRUE(lenient::field(json::array({1}), "a").is_null());
  EXPECT_TRUE(lenient::field(json("a"), "a").is_null());
}

}  // namespace
}  // namespace qv
