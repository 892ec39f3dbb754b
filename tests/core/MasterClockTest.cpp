#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "runtime/DefaultsSuite.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

// 2026-05-09 06:13:20 UTC, 08:13:20 in Copenhagen.
constexpr Date kClockStart(800000000.0);
constexpr double kStartTicks = 1000e9;  // the virtual continuous clock starts at 1000 s

class MasterClockTest : public ::testing::Test {
 protected:
  MasterClockTest() {
    log_->setUploadEnabled(true);
    log_->getAndResetChunk();
  }

  // What the clock wrote to the log since the last call.
  std::string logged() { return log_->getAndResetChunk(); }

  test::ScopedVirtualRuntime runtime_{kClockStart};
  test::TempHome home_{"qv-clock"};
  std::shared_ptr<DefaultsSuite> defaults_ = home_.suite();
  test::PrivateLog log_{home_.data() / "Quorvantis"};
  // The clock under test writes its lines to the private log.
  std::unique_ptr<MasterClock> clock_ = std::make_unique<MasterClock>(defaults_, log_.get());
};

TEST_F(MasterClockTest, FollowsContinuousTimeNotTheWallClock) {
  EXPECT_EQ(clock_->now(), kClockStart);
  runtime_->advance(10);
  EXPECT_DOUBLE_EQ(clock_->now().seconds, kClockStart.seconds + 10);
  runtime_->setWallClock(kClockStart + 86400);  // the user sets the date a day forward
  EXPECT_DOUBLE_EQ(clock_->now().seconds, kClockStart.seconds + 10);
  runtime_->sleepSystem(3600);  // an hour asleep still counts
  EXPECT_DOUBLE_EQ(clock_->now().seconds, kClockStart.seconds + 3610);
}

TEST_F(MasterClockTest, CreationAndReanchoringPersistTheAnchor) {
  EXPECT_EQ(defaults_->number("clock.refDate"), kClockStart.seconds);
  EXPECT_EQ(defaults_->object("clock.refTicks"), nlohmann::json(static_cast<std::uint64_t>(kStartTicks)));

  runtime_->advance(20);
  clock_->updateFromServer(Date(800000500.0));
  EXPECT_EQ(defaults_->number("clock.refDate"), 800000500.0);
  EXPECT_EQ(defaults_->object("clock.refTicks"), nlohmann::json(static_cast<std::uint64_t>(1020e9)));
}

TEST_F(MasterClockTest, UpdateFromServerPrintsATraceAndNowRunsOnFromTheNewDate) {
  runtime_->advance(2);
  ::testing::internal::CaptureStdout();
  clock_->updateFromServer(Date(800000100.5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "MasterClock: time was updated from server, old time: 2026-05-09 06:13:22 +0000, new time: "
            "2026-05-09 06:15:00 +0000\n");
  runtime_->advance(3.25);
  EXPECT_DOUBLE_EQ(clock_->now().seconds, 800000103.75);
  EXPECT_EQ(logged(), "") << "updateFromServer itself writes no log line";
}

struct SkewCase {
  const char* name;
  double skew;  // server minus now
  bool reanchors;
  const char* line;  // the log line after the time and icon, empty when none
};

class MasterClockSkewTest : public MasterClockTest, public ::testing::WithParamInterface<SkewCase> {};

TEST_P(MasterClockSkewTest, ReanchorsOnlyBeyondTheThreshold) {
  const SkewCase& c = GetParam();
  runtime_->advance(1);
  const Date before = clock_->now();
  ::testing::internal::CaptureStdout();
  clock_->adjustIfSkewed(before + c.skew, 5);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const Date after = clock_->now();
  if (c.reanchors) {
    EXPECT_DOUBLE_EQ(after.seconds, before.seconds + c.skew);
    EXPECT_EQ(logged(), std::string("\n08:13:21:000 🟢 ") + c.line + "\n");
    EXPECT_NE(printed.find("MasterClock: time was updated from server"), std::string::npos);
  } else {
    EXPECT_EQ(after, before);
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MasterClockSkewTest,
    ::testing::Values(SkewCase{"ExactlyThresholdAhead", 5.0, false, ""},
                      SkewCase{"ExactlyThresholdBehind", -5.0, false, ""}, SkewCase{"Small", 0.4, false, ""},
                      SkewCase{"JustOverAhead", 5.5, true, "Uret rettes 5 sek. efter server-tid"},
                      SkewCase{"BehindTruncatesTowardZero", -7.9, true,
                               "Uret rettes -7 sek. efter server-tid"},
                      SkewCase{"HoursAhead", 7200.75, true, "Uret rettes 7200 sek. efter server-tid"}),
    [](const auto& p) { return std::string(p.param.name); });

struct BoundCase {
  const char* name;
  Date server;
  const char* description;  // empty when the time is plausible
};

class MasterClockBoundTest : public MasterClockTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(MasterClockBoundTest, ImplausibleServerTimesAreIgnoredWithAWarning) {
  const BoundCase& c = GetParam();
  const Date before = clock_->now();
  ::testing::internal::CaptureStdout();
  clock_->adjustIfSkewed(c.server, 5);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (*c.description) {
    EXPECT_EQ(clock_->now(), before);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(logged(),
              std::string("\n08:13:20:000 🔴 Server-tid ignoreret (urimelig): ") + c.description + "\n");
  } else {
    EXPECT_EQ(clock_->now(), c.server);
    EXPECT_NE(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MasterClockBoundTest,
    ::testing::Values(BoundCase{"Exactly2020", Date::fromUnix(1577836800.0), "2020-01-01 00:00:00 +0000"},
                      BoundCase{"Before2020", Date::fromUnix(1577836799.5), "2019-12-31 23:59:59 +0000"},
                      BoundCase{"Exactly2100", Date::fromUnix(4102444800.0), "2100-01-01 00:00:00 +0000"},
                      BoundCase{"DistantPast", Date::distantPast(), "0001-01-01 00:00:00 +0000"},
                      BoundCase{"NotANumber", Date(std::numeric_limits<double>::quiet_NaN()),
                                "<invalid date> +0000"},
                      BoundCase{"JustAfter2020", Date::fromUnix(1577836800.5), ""},
                      BoundCase{"JustBefore2100", Date::fromUnix(4102444799.0), ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qv
