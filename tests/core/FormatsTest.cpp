#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Formats.h"

namespace qv {
namespace {

Date unix(double seconds) {
  return Date::fromUnix(seconds);
}

struct FormatCase {
  const char* name;
  double unixSeconds;
  const char* console;
  const char* logName;
  const char* notify;
  const char* upload;
};

const std::vector<FormatCase>& formatCases() {
  static const std::vector<FormatCase> cases = {
      {"winter", 1705318205.25, "12:30:05:250", "20240115-123005", "15-01-2024 12:30",
       "2024-01-15T12:30:05.250"},
      {"summer", 1717236000.0, "12:00:00:000", "20240601-120000", "01-06-2024 12:00",
       "2024-06-01T12:00:00.000"},
      // Spring change at 01:00 UTC: 01:59:59.999 winter time, then 03:00 summer time.
      {"last winter ms", 1711846799.999, "01:59:59:999", "20240331-015959", "31-03-2024 01:59",
       "2024-03-31T01:59:59.999"},
      {"first summer ms", 1711846800.0, "03:00:00:000", "20240331-030000", "31-03-2024 03:00",
       "2024-03-31T03:00:00.000"},
      {"spring +1h", 1711850399.999, "03:59:59:999", "20240331-035959", "31-03-2024 03:59",
       "2024-03-31T03:59:59.999"},
      {"spring +1h next", 1711850400.0, "04:00:00:000", "20240331-040000", "31-03-2024 04:00",
       "2024-03-31T04:00:00.000"},
      // Autumn change at 01:00 UTC: 02:59:59 summer time, then 02:00 again in winter time.
      {"last summer s", 1729990799.0, "02:59:59:000", "20241027-025959", "27-10-2024 02:59",
       "2024-10-27T02:59:59.000"},
      {"first winter s", 1729990800.0, "02:00:00:000", "20241027-020000", "27-10-2024 02:00",
       "2024-10-27T02:00:00.000"},
      // Fractions are cut, never rounded up, also before 1970 (Copenhagen was UTC+1 then).
      {"cut not rounded", 1717236000.9999, "12:00:00:999", "20240601-120000", "01-06-2024 12:00",
       "2024-06-01T12:00:00.999"},
      {"negative half second", -0.5, "00:59:59:500", "19700101-005959", "01-01-1970 00:59",
       "1970-01-01T00:59:59.500"},
      {"just before 1970", -0.0001, "00:59:59:999", "19700101-005959", "01-01-1970 00:59",
       "1970-01-01T00:59:59.999"},
      // New York's own changes (07:00 UTC in March, 06:00 UTC in November) move nothing here.
      {"before New York spring", 1710053999.999, "07:59:59:999", "20240310-075959", "10-03-2024 07:59",
       "2024-03-10T07:59:59.999"},
      {"after New York spring", 1710054000.0, "08:00:00:000", "20240310-080000", "10-03-2024 08:00",
       "2024-03-10T08:00:00.000"},
      {"before New York autumn", 1730613599.999, "06:59:59:999", "20241103-065959", "03-11-2024 06:59",
       "2024-11-03T06:59:59.999"},
      {"after New York autumn", 1730613600.0, "07:00:00:000", "20241103-070000", "03-11-2024 07:00",
       "2024-11-03T07:00:00.000"},
      {"new year", 1704067199.5, "00:59:59:500", "20240101-005959", "01-01-2024 00:59",
       "2024-01-01T00:59:59.500"},
  };
  return cases;
}

void expectAllCases() {
  for (const auto& c : formatCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatConsoleTime(unix(c.unixSeconds)), c.console);
    EXPECT_EQ(formatLogNameTimestamp(unix(c.unixSeconds)), c.logName);
    EXPECT_EQ(formatNotify(unix(c.unixSeconds)), c.notify);
    EXPECT_EQ(formatUpload(unix(c.unixSeconds)), c.upload);
  }
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatsTest, ShowsCopenhagenTimeOnBothSidesOfEachChange) {
  expectAllCases();
}

TEST(FormatsTest, IgnoresTheMachinesZoneAndLocale) {
  for (const char* zone : {"America/New_York", "Asia/Tokyo", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone scoped(zone);
    const char* locale = std::setlocale(LC_ALL, "C.UTF-8");
    expectAllCases();
    if (locale != nullptr) std::setlocale(LC_ALL, "C");
  }
}

TEST(FormatsTest, ParsesUploadTimestamps) {
  struct Case {
    const char* text;
    std::optional<double> unixSeconds;
  };
  const Case cases[] = {
      {"2024-06-01T12:00:00.000", 1717236000.0},
      {"2024-06-01T12:00:00.250", 1717236000.25},
      {"2024-01-15T12:30:05", 1705318205.0},  // the seconds form, second try
      {"2024-03-31T01:59:59.999", 1711846799.999},
      {"2024-03-31T03:00:00.000", 1711846800.0},
      {"2024-03-31T02:30:00.000", std::nullopt},  // skipped by the spring change
      // Repeated by the autumn change: the earlier instant (summer time).
      {"2024-10-27T02:30:00.000", 1729989000.0},
      {"2024-10-27T02:30:00", 1729989000.0},
      {"2024-10-27T03:00:00.000", 1729994400.0},
      {"", std::nullopt},
      {"2024-06-01 12:00:00", std::nullopt},
      {"2024-06-01T12:00:00Z", std::nullopt},
      {"2024-06-01T12:00:00.12", std::nullopt},
      {"2024-06-01T12:00", std::nullopt},
      {"2024-13-01T00:00:00", std::nullopt},
      {"2024-02-30T00:00:00", std::nullopt},
      {"2024-06-01T24:00:00", std::nullopt},
      {"2024-06-01T12:60:00", std::nullopt},
      {"2024-06-01T12:00:00.000 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseUploadTimestamp(c.text);
    ASSERT_EQ(parsed.has_value(), c.unixSeconds.has_value());
    if (parsed) {
      EXPECT_NEAR(parsed->unixTime(), *c.unixSeconds, 1e-6);
    }
  }
}

TEST(FormatsTest, UploadTimestampsRoundTripToTheMillisecond) {
  ScopedTimeZone scoped("America/New_York");
  for (const auto& c : formatCases()) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseUploadTimestamp(formatUpload(unix(c.unixSeconds)));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(formatUpload(*parsed), c.upload);
  }
}

TEST(FormatsTest, FormattingIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 500; ++i) {
        const auto& c = formatCases()[static_cast<std::size_t>(i + t) % formatCases().size()];
        if (formatUpload(unix(c.unixSeconds)) != c.upload ||
            formatConsoleTime(unix(c.unixSeconds)) != c.console) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(FormatsTest, ExtremeDatesDoNotBreakFormatting) {
  // Julian calendar before the Gregorian reform, and Copenhagen's mean solar time then (+0:50:20).
  EXPECT_EQ(formatUpload(Date::distantPast()), "0001-01-01T00:50:20.000");
  EXPECT_EQ(parseUploadTimestamp("0001-01-01T00:50:20.000"), Date::distantPast());
  EXPECT_EQ(formatNotify(unix(-12219292800.0)), "15-10-1582 00:50");  // the first Gregorian day
  EXPECT_EQ(formatNotify(unix(-12219292800.0 - 86400)), "04-10-1582 00:50");
  EXPECT_FALSE(parseUploadTimestamp("1582-10-10T12:00:00").has_value());  // skipped by the reform
  EXPECT_EQ(formatUpload(Date(std::numeric_limits<double>::quiet_NaN())), formatUpload(Date(0)));
  EXPECT_FALSE(formatUpload(Date(std::numeric_limits<double>::infinity())).empty());
  EXPECT_FALSE(formatConsoleTime(Date(-std::numeric_limits<double>::infinity())).empty());
}

TEST(FormatsTest, MinutesText) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {60, "1 minut"},     {119.9, "1 minut"},    {59, "0 minutter"},
      {0, "0 minutter"},   {120, "2 minutter"},   {-60, "-1 minutter"},
      {-59, "0 minutter"}, {3600, "60 minutter"}, {-119.9, "-1 minutter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimeIntervalByMinutes(c.seconds), c.text) << c.seconds;
  }
}

TEST(FormatsTest, VersionNumberIsTheProjectVersion) {
  EXPECT_FALSE(versionNumber().empty());
  EXPECT_NE(versionNumber(), "0");
  EXPECT_EQ(&versionNumber(), &versionNumber());
  EXPECT_EQ(versionNumber(), QV_PROJECT_VERSION);  // from CMake's project() for this test
}

TEST(FormatsTest, DiskSpaceThresholdIsOneBillionBytes) {
  EXPECT_FALSE(isEnoughDiskSpace(std::nullopt));
  EXPECT_FALSE(isEnoughDiskSpace(0));
  EXPECT_FALSE(isEnoughDiskSpace(999'999'999));
  EXPECT_TRUE(isEnoughDiskSpace(1'000'000'000));
  EXPECT_FALSE(isEnoughDiskSpace(-1));
}

TEST(FormatsTest, FreeDiskBytesOfTheRootFileSystem) {
  const auto free = freeDiskBytes();
  ASSERT_TRUE(free.has_value());
  EXPECT_GE(*free, 0);
  EXPECT_EQ(hasEnoughDiskSpace(), isEnoughDiskSpace(freeDiskBytes()));
}

}  // namespace
}  // namespace qv
