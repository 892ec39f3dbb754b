#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <string>

#include "core/api/ClientConfiguration.h"
#include "core/api/JSONCamelCaseParser.h"

namespace qv {
namespace {

using nlohmann::json;

ClientConfiguration decodeConfiguration(const std::string& text) {
  auto parsed = JSONCamelCaseParser<ClientConfiguration>().parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed.value() : ClientConfiguration{};
}

TEST(ClientConfigurationTest, Defaults) {
  const ClientConfiguration& d = ClientConfiguration::defaults();
  EXPECT_EQ(d.minimumClientVersionMac, "1.0.0.0");
  EXPECT_EQ(d.minimumHarddiskSpace, 500000000);
  EXPECT_EQ(d.notifyBoxDisplayTime, 10);
  EXPECT_FALSE(d.includeLogfile);
  EXPECT_EQ(d.threadsDelayedMin, 5);
  EXPECT_EQ(d.threadsDelayedMax, 20);
  EXPECT_EQ(d.heartbeatPulseMin, 30);
  EXPECT_EQ(d.heartbeatPulseMax, 60);
  EXPECT_EQ(d.screenPolltime, 5000);
  EXPECT_EQ(d.screenChangedPercent, 5);
  EXPECT_EQ(d.screenChangedPercentMac, 5);
  EXPECT_EQ(d.screenSendDelay, 1);
  EXPECT_EQ(d.screenForceSendTime, 300);
  EXPECT_EQ(d.adapterPolltime, 20000);
  EXPECT_EQ(d.clipboardPolltime, 500);
  EXPECT_EQ(d.frontAppPolltime, 1000);
  EXPECT_EQ(d.processPolltime, 5000);
  EXPECT_TRUE(d.processIgnoreMac.empty());
  EXPECT_FALSE(d.keystrokePolltime);
  EXPECT_FALSE(d.disableOfflineFiles);
  EXPECT_FALSE(d.disableClientUpload);

  EXPECT_EQ(decodeConfiguration("{}"), d);
  // Keys no field has, and a key with a capital letter inside, change nothing.
  EXPECT_EQ(decodeConfiguration(R"({"unknown": 1, "screenPollTime": 1})"), d);
  for (const json& notAnObject : {json("x"), json::array(), json(5), json(nullptr)}) {
    EXPECT_FALSE(ClientConfiguration::fromJson(notAnObject)) << notAnObject;
  }
}

TEST(ClientConfigurationTest, LenientIntegerSettings) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"3000", 3000},
      {"\"3000\"", 3000},
      {"\"+3000\"", 3000},
      {"\"0003000\"", 3000},
      {"\"-5\"", -5},
      {"3000.0", 3000},
      {"\" 3000\"", 5000},
      {"\"3000ms\"", 5000},
      {"\"3,000\"", 5000},
      {"\"3000.0\"", 5000},
      {"\"\"", 5000},
      {"\"+\"", 5000},
      {"3000.5", 5000},
      {"true", 5000},
      {"null", 5000},
      {"[3000]", 5000},
      {"{}", 5000},
      {"99999999999999999999", 5000},
      {"\"99999999999999999999\"", 5000},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(decodeConfiguration(R"({"ScreenPolltime": )" + value + "}").screenPolltime, expected) << value;
  }
  // Every integer setting reads the same way.
  const auto c = decodeConfiguration(
      R"({"minimumHarddiskSpace": "1", "notifyBoxDisplayTime": "2", "threadsDelayedMin": "3",
    "threadsDelayedMax": "4", "heartbeatPulseMin": "5", "heartbeatPulseMax": "6", "screenPolltime": "7",
    "screenChangedPercent": "8", "screenChangedPercentMac": "9", "screenSendDelay": "10",
    "screenForceSendTime": "11", "adapterPolltime": "12", "clipboardPolltime": "13", "frontAppPolltime": "14",
    "processPolltime": "15", "keystrokePolltime": "16"})");
  const std::int64_t read[] = {c.minimumHarddiskSpace,    c.notifyBoxDisplayTime,
                               c.threadsDelayedMin,       c.threadsDelayedMax,
                               c.heartbeatPulseMin,       c.heartbeatPulseMax,
                               c.screenPolltime,          c.screenChangedPercent,
                               c.screenChangedPercentMac, c.screenSendDelay,
                               c.screenForceSendTime,     c.adapterPolltime,
                               c.clipboardPolltime,       c.frontAppPolltime,
                               c.processPolltime,         c.keystrokePolltime.value_or(0)};
  for (std::int64_t i = 0; i < 16; ++i) EXPECT_EQ(read[i], i + 1);
}

TEST(ClientConfigurationTest, KeystrokePolltimeMayHoldNoValue) {
  EXPECT_EQ(decodeConfiguration(R"({"keystrokePolltime": "30"})").keystrokePolltime, 30);
  EXPECT_EQ(decodeConfiguration(R"({"keystrokePolltime": 0})").keystrokePolltime, 0);
  EXPECT_EQ(decodeConfiguration(R"({"keystrokePolltime": "30s"})").keystrokePolltime, std::nullopt);
  EXPECT_EQ(decodeConfiguration(R"({"keystrokePolltime": null})").keystrokePolltime, std::nullopt);
  EXPECT_EQ(decodeConfiguration(R"({})").keystrokePolltime, std::nullopt);
}

TEST(ClientConfigurationTest, BooleansTextsAndLists) {
  EXPECT_TRUE(decodeConfiguration(R"({"includeLogfile": true})").includeLogfile);
  EXPECT_FALSE(decodeConfiguration(R"({"includeLogfile": "true"})").includeLogfile);
  EXPECT_TRUE(decodeConfiguration(R"({"disableClientUpload": true, "disableOfflineFiles": true})")
                  .disableClientUpload);
  EXPECT_FALSE(decodeConfiguration(R"({"disableClientUpload": 1})").disableClientUpload);
  EXPECT_FALSE(decodeConfiguration(R"({"disableOfflineFiles": "true"})").disableOfflineFiles);

  EXPECT_EQ(decodeConfiguration(R"({"minimumClientVersionMac": "2.1.0.0"})").minimumClientVersionMac,
            "2.1.0.0");
  EXPECT_EQ(decodeConfiguration(R"({"minimumClientVersionMac": 2})").minimumClientVersionMac, "1.0.0.0");

  EXPECT_EQ(decodeConfiguration(R"({"processIgnoreMac": ["a", "b"]})").processIgnoreMac,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(decodeConfiguration(R"({"processIgnoreMac": ["a", 1]})").processIgnoreMac.empty());
  EXPECT_TRUE(decodeConfiguration(R"({"processIgnoreMac": null})").processIgnoreMac.empty());
  EXPECT_TRUE(decodeConfiguration(R"({"processIgnoreMac": "a"})").processIgnoreMac.empty());
}

TEST(ClientConfigurationTest, WrittenAndReadBack) {
  ClientConfiguration c;
  c.minimumClientVersionMac = "3.0";
  c.minimumHarddiskSpace = std::numeric_limits<std::int64_t>::max();
  c.screenPolltime = std::numeric_limits<std::int64_t>::min();
  c.includeLogfile = true;
  c.processIgnoreMac = {"x", "\xC3\xA6"};
  c.disableClientUpload = true;

  const auto written = c.toJson();
  EXPECT_EQ(written.size(), 20u);
  EXPECT_FALSE(written.contains("keystrokePolltime"));
  EXPECT_TRUE(written["screenPolltime"].is_number_integer());
  EXPECT_EQ(ClientConfiguration::fromJson(json::parse(written.dump())).value(), c);

  c.keystrokePolltime = 45;
  const auto withKeystrokes = c.toJson();
  EXPECT_EQ(withKeystrokes.size(), 21u);
  EXPECT_EQ(withKeystrokes["keystrokePolltime"], 45);
  EXPECT_EQ(ClientConfiguration::fromJson(json::parse(withKeystrokes.dump())).value().keystrokePolltime, 45);
}

TEST(ClientConfigurationTest, RandomThreadsDelay) {
  SeededRandom random(7);
  const auto draws = [&](std::int64_t min, std::int64_t max) {
    ClientConfiguration c;
    c.threadsDelayedMin = min;
    c.threadsDelayedMax = max;
    std::set<double> seen;
    for (int i = 0; i < 2000; ++i) seen.insert(c.randomThreadsDelay(random));
    return seen;
  };
  std::set<double> fiveToTwenty;
  for (int s = 5; s <= 20; ++s) fiveToTwenty.insert(s);
  EXPECT_EQ(draws(5, 20), fiveToTwenty);
  EXPECT_EQ(draws(20, 20), std::set<double>{15.0});
  EXPECT_EQ(draws(30, 20), std::set<double>{15.0});
  EXPECT_EQ(draws(0, 1), (std::set<double>{0.0, 1.0}));
  // Bounds at the ends of the 64-bit range are compared, never subtracted.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(draws(kMax, kMin), std::set<double>{15.0});
  for (const double d : draws(kMin, kMax)) {
    EXPECT_GE(d, static_cast<double>(kMin));
    EXPECT_LE(d, static_cast<double>(kMax));
  }
}

}  // namespace
}  // namespace qv
