#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "runtime/DelayedTask.h"
#include "runtime/Semaphore.h"
#include "runtime/SerialQueue.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

// Calls `onRelease` when the last copy of a capture goes.
struct ReleaseProbe {
  std::function<void()> onRelease;
  ~ReleaseProbe() {
    if (onRelease) onRelease();
  }
};

class DelayedTaskTest : public ::testing::Test {
 protected:
  test::ScopedVirtualRuntime runtime;
  std::shared_ptr<SerialQueue> target = SerialQueue::make("target");
  std::shared_ptr<SerialQueue> other = SerialQueue::make("other");
};

TEST_F(DelayedTaskTest, CancelBeforeItIsDueStopsItAndReleasesItsCapturesAtOnce) {
  enum class Caller { testThread, otherQueue, ownQueue };
  struct Case {
    const char* name;
    Caller caller;
    double delay;  // 0: queued at once, behind a busy task
  };
  const Case cases[] = {
      {"due later, from the test thread", Caller::testThread, 5},
      {"due later, from another queue", Caller::otherQueue, 5},
      {"due later, from its own queue", Caller::ownQueue, 5},
      {"queued, from the test thread", Caller::testThread, 0},
      {"queued, from another queue", Caller::otherQueue, 0},
      {"queued, from its own queue", Caller::ownQueue, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore hold;  // keeps the target busy, so a task queued at once is still waiting
    Semaphore gate;  // lets the cancelling task go once the handle is there
    std::atomic<bool> ran{false};
    std::atomic<int> releasedAtCancel{-1};
    DelayedTask handle;
    target->async([&] { hold.wait(); });
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> weak = probe;
    auto cancelHere = [&] {
      handle.cancel();
      releasedAtCancel = weak.expired() ? 1 : 0;
    };
    auto cancelAfterGate = [&] {
      gate.wait();
      cancelHere();
    };
    if (c.caller == Caller::otherQueue) other->async(cancelAfterGate);
    if (c.caller == Caller::ownQueue) target->async(cancelAfterGate);
    handle = target->asyncAfter(c.delay, [&ran, probe] { ran = true; });
    probe.reset();
    if (c.caller == Caller::testThread) {
      cancelHere();
    } else {
      gate.signal();
      if (c.caller == Caller::otherQueue) other->sync([] {});
    }
    hold.signal();
    runtime->advance(10);
    EXPECT_EQ(releasedAtCancel, 1);
    EXPECT_FALSE(ran);
  }
}

TEST_F(DelayedTaskTest, CancelAfterItRanOrWhileItRunsIsHarmless) {
  std::atomic<int> runs{0};
  DelayedTask handle = target->asyncAfter(1, [&] { ++runs; });
  DelayedTask copy = handle;
  runtime->advance(2);
  EXPECT_EQ(runs, 1);
  handle.cancel();
  copy.cancel();
  handle.cancel();
  DelayedTask().cancel();  // an empty handle

  DelayedTask self;
  Semaphore assigned;
  self = target->asyncAfter(1, [&] {
    assigned.wait();
    self.cancel();  // from the running task itself
    ++runs;
  });
  assigned.signal();
  runtime->advance(10);
  EXPECT_EQ(runs, 2);
}

TEST_F(DelayedTaskTest, DroppingTheHandleLeavesTheTaskToRun) {
  std::atomic<double> ranAt{0};
  {
    DelayedTask ignored = target->asyncAfter(3, [&] { ranAt = uptimeNow(); });
  }
  target->asyncAfter(-1, [] {});  // a handle never taken
  runtime->advance(5);
  EXPECT_EQ(ranAt, 1003);
}

TEST_F(DelayedTaskTest, CapturesMayHoldTheLastQueueAndUseTheRuntimeAsTheyGo) {
  // The task holds the last reference to its queue, and its capture schedules new work when it goes:
  // both happen on the cancelling queue, outside any lock of the runtime.
  std::weak_ptr<SerialQueue> weakTarget = target;
  std::atomic<double> scheduledRanAt{0};
  auto probe = std::make_shared<ReleaseProbe>();
  probe->onRelease = [&, other = other] { other->asyncAfter(2, [&] { scheduledRanAt = uptimeNow(); }); };
  DelayedTask handle = target->asyncAfter(5, [queue = target, probe] {});
  probe.reset();
  target.reset();
  EXPECT_FALSE(weakTarget.expired());
  other->sync([&] { handle.cancel(); });
  runtime->runUntilIdle();
  EXPECT_TRUE(weakTarget.expired());
  runtime->advance(10);
  EXPECT_EQ(scheduledRanAt, 1002);
}

TEST_F(DelayedTaskTest, TaskHoldingTheLastQueueMayReleaseItBeforeTheFiringEventIsDone) {
  // A fresh queue's worker starts with the task at hand, so it may run the task and release the queue
  // while the event that queued it is still inside async(). Real threads: a sanitizer build sees the
  // firing side touch the released queue in some of the runs.
  constexpr int kRuns = 10000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kRuns; ++i) {
    auto queue = SerialQueue::make("released-by-its-delayed-task");
    std::weak_ptr<SerialQueue> weak = queue;
    queue->asyncAfter(1, [&ran] { ++ran; });
    queue.reset();
    runtime->advance(1);
    ASSERT_TRUE(weak.expired()) << "run " << i;
  }
  EXPECT_EQ(ran, kRuns);
}

}  // namespace
}  // namespace qv
