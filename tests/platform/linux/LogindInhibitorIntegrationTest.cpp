// The real delay inhibitor against a fake logind on a private dbus-daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/LogindInhibitor.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"

namespace qv {
namespace {

using platform::logind::LogindInhibitor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LogindInhibitorIntegrationTest, HoldsADelayForSleepAndShutdownUntilReleased) {
  std::string why;
  auto bus = test::PrivateBus::start(&why);
  if (!bus) GTEST_SKIP() << why;
  auto logind = test::FakeLogind::start(bus->address(), true, false, &why);
  ASSERT_TRUE(logind) << why;
  logind->setMaxDelayUSec(7500000);

  LogindInhibitor inhibitor({bus->address(), 30});
  EXPECT_FALSE(inhibitor.isHeld());
  EXPECT_EQ(inhibitor.maxDelaySeconds(), LogindInhibitor::kDefaultMaxDelaySeconds);
  ASSERT_TRUE(inhibitor.hold());
  EXPECT_TRUE(inhibitor.isHeld());
  EXPECT_TRUE(inhibitor.hold());  // already held: no second inhibitor
  EXPECT_THAT(logind->heldInhibitors(), ElementsAre("sleep:shutdown/Quorvantis/delay"));
  EXPECT_EQ(inhibitor.maxDelaySeconds(), 7.5);

  inhibitor.release();
  EXPECT_FALSE(inhibitor.isHeld());
  EXPECT_THAT(logind->heldInhibitors(), IsEmpty());
  inhibitor.release();  // nothing held: nothing happens
}

TEST(LogindInhibitorIntegrationTest, WithoutLogindNothingIsHeld) {
  std::string why;
  auto bus = test::PrivateBus::start(&why);
  if (!bus) GTEST_SKIP() << why;
  LogindInhibitor inhibitor({bus->address(), 5});
  EXPECT_FALSE(inhibitor.hold());
  EXPECT_FALSE(inhibitor.isHeld());
  LogindInhibitor unreachable({"unix:path=/nonexistent/qv-bus", 5});
  EXPECT_FALSE(unreachable.hold());
}

}  // namespace
}  // namespace qv
