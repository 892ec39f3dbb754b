#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Group.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

class GroupTest : public ::testing::Test {
 protected:
  test::ScopedVirtualRuntime runtime;
  std::shared_ptr<SerialQueue> worker = SerialQueue::make("worker");
  std::shared_ptr<SerialQueue> observer = SerialQueue::make("observer");
};

TEST_F(GroupTest, NotifyRunsOnceEveryMemberLeft) {
  Group group;
  std::atomic<double> notifiedAt{0};
  for (double delay : {1.0, 4.0, 2.0}) {
    group.enter();
    worker->asyncAfter(delay, [&] { group.leave(); });
  }
  group.notify(observer, [&] { notifiedAt = uptimeNow(); });
  runtime->advance(3);
  EXPECT_EQ(notifiedAt, 0);
  runtime->advance(3);
  EXPECT_EQ(notifiedAt, 1004);
}

TEST_F(GroupTest, NotifyOnAnEmptyGroupRunsAtOnce) {
  Group group;
  std::atomic<bool> notified{false};
  group.notify(observer, [&] { notified = true; });
  runtime->runUntilIdle();
  EXPECT_TRUE(notified);
}

TEST_F(GroupTest, WaitWithDeadline) {
  struct Case {
    const char* name;
    std::optional<double> leaveAfter;
    bool expectedEmptied;
    double expectedAt;
  };
  const Case cases[] = {
      {"left in time", 2, true, 1002},
      {"left too late", 8, false, 1005},
      {"never left", std::nullopt, false, 1005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedVirtualRuntime scoped;
    Group group;
    group.enter();
    if (c.leaveAfter) worker->asyncAfter(*c.leaveAfter, [&] { group.leave(); });
    std::mutex mutex;
    std::optional<std::pair<bool, double>> outcome;
    observer->async([&] {
      const bool emptied = group.wait(5);
      std::lock_guard lock(mutex);
      outcome.emplace(emptied, uptimeNow());
    });
    scoped->advance(10);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->first, c.expectedEmptied);
    EXPECT_EQ(outcome->second, c.expectedAt);
  }
}

TEST_F(GroupTest, UntimedWaitFromAQueue) {
  Group group;
  group.enter();
  worker->asyncAfter(3, [&] { group.leave(); });
  std::atomic<double> doneAt{0};
  observer->async([&] {
    group.wait();
    doneAt = uptimeNow();
  });
  runtime->advance(5);
  EXPECT_EQ(doneAt, 1003);
}

}  // namespace
}  // namespace qv
