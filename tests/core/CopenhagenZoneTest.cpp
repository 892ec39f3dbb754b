#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CopenhagenZone.h"
#include "core/Formats.h"

namespace qv {
namespace {

using Kind = CopenhagenZone::LocalTime::Kind;

TEST(CopenhagenZoneTest, OffsetFollowsTheZoneDataThenTheRule) {
  struct Case {
    const char* name;
    std::int64_t unixSeconds;
    int offset;
  };
  const Case cases[] = {
      {"1890, Copenhagen mean time", -2511475200, 3020},
      {"October 1995: summer time had ended in September", 812505600, 3600},
      {"2024 before spring change", 1711846799, 3600},
      {"2024 spring change", 1711846800, 7200},
      {"2037 before autumn change", 2140045199, 7200},
      {"2037 autumn change, the last the zone data lists", 2140045200, 3600},
      {"2038 before spring change", 2153350799, 3600},
      {"2038 spring change", 2153350800, 7200},
      {"2038 before autumn change", 2172099599, 7200},
      {"2038 autumn change", 2172099600, 3600},
      {"2050 before spring change", 2531955599, 3600},
      {"2050 spring change", 2531955600, 7200},
      {"2050 before autumn change", 2550704399, 7200},
      {"2050 autumn change", 2550704400, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopenhagenZone::offsetAt(c.unixSeconds), c.offset);
  }
}

TEST(CopenhagenZoneTest, WallTimesAroundTheChanges) {
  struct Case {
    const char* name;
    std::int64_t localSeconds;  // the wall time counted like UTC
    Kind kind;
    int before, after;
  };
  const Case cases[] = {
      {"2024-03-31 02:30, skipped", 1711852200, Kind::skipped, 3600, 7200},
      {"2024-10-27 02:30, repeated", 1729996200, Kind::repeated, 7200, 3600},
      {"2037-10-25 02:30, repeated", 2140050600, Kind::repeated, 7200, 3600},
      {"2038-03-28 02:30, skipped", 2153356200, Kind::skipped, 3600, 7200},
      {"2038-07-01 12:00, summer", 2161598400, Kind::unique, 7200, 7200},
      {"2038-10-31 02:30, repeated", 2172105000, Kind::repeated, 7200, 3600},
      {"2038-10-31 03:00, winter", 2172106800, Kind::unique, 3600, 3600},
      {"2050-03-27 02:30, skipped", 2531961000, Kind::skipped, 3600, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = CopenhagenZone::resolve(c.localSeconds);
    EXPECT_EQ(local.kind, c.kind);
    EXPECT_EQ(local.offsetBefore, c.before);
    EXPECT_EQ(local.offsetAfter, c.after);
  }
}

// The log formats times from its exit hook and from destructors that run at exit, after static objects
// made later than the hook are gone: the zone data must not be one of them.
TEST(CopenhagenZoneDeathTest, TimesFormatInExitHandlersAfterStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, where no time was formatted yet
  EXPECT_EXIT(
      {
        std::atexit([] {
          // 2024-06-01 10:00:00 UTC: summer time.
          const bool right = formatConsoleTime(Date::fromUnix(1717236000.0)) == "12:00:00:000";
          ::_exit(right ? 0 : 3);
        });
        formatConsoleTime(Date::fromUnix(0));  // the first use: loads the zone data after the handler
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
