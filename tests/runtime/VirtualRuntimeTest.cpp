#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/RepeatingTimer.h"
#include "runtime/Semaphore.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

struct Clocks {
  double wall, uptime, continuous;
  bool operator==(const Clocks&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Clocks& c) {
  return out << "{wall " << c.wall << ", uptime " << c.uptime << ", continuous " << c.continuous << "}";
}
Clocks readClocks() {
  return {wallNow().seconds, uptimeNow(), continuousNow()};
}

TEST(VirtualRuntimeTest, ClocksMoveTogetherExceptInSleep) {
  test::ScopedVirtualRuntime runtime(Date(5000));
  EXPECT_EQ(readClocks(), (Clocks{5000, 1000, 1000}));
  runtime->advance(10);
  EXPECT_EQ(readClocks(), (Clocks{5010, 1010, 1010}));
  runtime->sleepSystem(3600);
  EXPECT_EQ(readClocks(), (Clocks{8610, 1010, 4610}));
  runtime->setWallClock(Date(100));
  EXPECT_EQ(readClocks(), (Clocks{100, 1010, 4610}));
  runtime->advance(-5);  // time never goes back
  EXPECT_EQ(readClocks(), (Clocks{100, 1010, 4610}));
}

TEST(VirtualRuntimeTest, SleepFiresNothingAndDelaysUptimeDeadlines) {
  test::ScopedVirtualRuntime runtime;
  auto queue = SerialQueue::make("q");
  std::mutex mutex;
  std::vector<Clocks> fired;
  queue->asyncAfter(60, [&] {
    std::lock_guard lock(mutex);
    fired.push_back(readClocks());
  });
  runtime->sleepSystem(600);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(fired.empty());
  }
  runtime->advance(60);
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<Clocks>{{800000660, 1060, 1660}}));
}

TEST(VirtualRuntimeTest, EventsFireInTimeThenSchedulingOrder) {
  test::ScopedVirtualRuntime runtime;
  std::vector<int> order;  // events fire on the advancing thread
  for (int i = 0; i < 3; ++i) runtime->scheduleAt(1002, [&order, i] { order.push_back(10 + i); });
  runtime->scheduleAt(1001, [&] { order.push_back(1); });
  auto cancelled = runtime->scheduleAt(1001.5, [&] { order.push_back(-1); });
  runtime->scheduleAt(900, [&] { order.push_back(0); });  // already due
  runtime->cancel(cancelled);
  runtime->runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0}));
  EXPECT_EQ(uptimeNow(), 1000);
  runtime->advance(5);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 10, 11, 12}));
}

TEST(VirtualRuntimeTest, WorkScheduledDuringAnAdvanceRunsWithinIt) {
  test::ScopedVirtualRuntime runtime;
  auto queue = SerialQueue::make("chain");
  std::mutex mutex;
  std::vector<double> times;
  std::function<void()> step = [&] {
    std::lock_guard lock(mutex);
    times.push_back(uptimeNow());
    if (times.size() < 5) queue->asyncAfter(2, step);
  };
  queue->asyncAfter(2, step);
  runtime->advance(9);
  std::lock_guard lock(mutex);
  EXPECT_EQ(times, (std::vector<double>{1002, 1004, 1006, 1008}));
}

TEST(VirtualRuntimeTest, DeadlineWaitsAreOrderedWithOtherEvents) {
  test::ScopedVirtualRuntime runtime;
  auto a = SerialQueue::make("a");
  auto b = SerialQueue::make("b");
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  Semaphore never;
  a->async([&] {
    never.wait(2);
    record("wait ended");
  });
  runtime->runUntilIdle();
  b->asyncAfter(2, [&] { record("after 2"); });  // same deadline, scheduled later
  b->asyncAfter(1, [&] { record("after 1"); });
  runtime->advance(3);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"after 1", "wait ended", "after 2"}));
}

TEST(VirtualRuntimeTest, NotANumberDeadlinesAreDueNow) {
  test::ScopedVirtualRuntime runtime;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<int> order;
  runtime->scheduleAt(1001, [&] { order.push_back(2); });
  runtime->scheduleAt(nan, [&] { order.push_back(1); });
  runtime->scheduleAt(1002, [&] { order.push_back(3); });
  runtime->runUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1}));
  runtime->advance(5);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  auto queue = SerialQueue::make("q");
  Semaphore never;
  EXPECT_FALSE(queue->syncResult([&] { return never.wait(nan); }));
  EXPECT_EQ(uptimeNow(), 1005);
}

TEST(VirtualRuntimeTest, RetireEndsDeadlineWaitsButNotUntimedOnes) {
  test::ScopedVirtualRuntime runtime;
  auto blocker = SerialQueue::make("blocker");
  auto caller = SerialQueue::make("caller");
  auto timed = SerialQueue::make("timed");
  Semaphore gate;
  Semaphore never;
  Semaphore returned;
  std::atomic<bool> ran{false};
  std::atomic<bool> ranBeforeSyncReturned{false};
  std::atomic<bool> timedOut{false};
  blocker->async([&] { gate.wait(); });
  caller->async([&] {
    blocker->sync([&] { ran = true; });
    ranBeforeSyncReturned = ran.load();
    returned.signal();
  });
  timed->async([&] { timedOut = !never.wait(3600); });
  runtime->runUntilIdle();
  runtime->retire();
  timed->sync([] {});
  EXPECT_TRUE(timedOut);
  gate.signal();
  returned.wait();
  EXPECT_TRUE(ranBeforeSyncReturned);
  EXPECT_FALSE(gate.wait(0));  // the one signal was used once
}

TEST(VirtualRuntimeTest, RandomIsDeterministicPerSeed) {
  test::VirtualRuntime first(Date(0), 7);
  test::VirtualRuntime second(Date(0), 7);
  test::VirtualRuntime other(Date(0), 8);
  std::vector<std::int64_t> a, b, c;
  for (int i = 0; i < 20; ++i) {
    a.push_back(first.random().uniformInt(0, 1000000));
    b.push_back(second.random().uniformInt(0, 1000000));
    c.push_back(other.random().uniformInt(0, 1000000));
    const double x = other.random().uniform(2, 3);
    EXPECT_GE(x, 2);
    EXPECT_LT(x, 3);
  }
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(first.random().uniformInt(5, 5), 5);
  EXPECT_EQ(first.random().uniformInt(5, 1), 5);
  EXPECT_EQ(first.random().uniform(4, 4), 4);
}

TEST(VirtualRuntimeTest, ScopeRestoresThePreviousRuntimeAndDropsItsEvents) {
  Runtime* outer = &Runtime::current();
  auto queue = SerialQueue::make("survivor");
  std::shared_ptr<RepeatingTimer> timer;
  Semaphore blocked;
  {
    test::ScopedVirtualRuntime runtime;
    EXPECT_EQ(&Runtime::current(), &*runtime);
    timer = RepeatingTimer::start(queue, 1, 1, 0, [] {});
    queue->async([&] { blocked.wait(1e6); });  // released when the scope ends
    runtime->advance(2);
  }
  EXPECT_EQ(&Runtime::current(), outer);
  timer->cancel();
  queue->sync([] {});  // the queue still works
}

TEST(VirtualRuntimeTest, AdvanceFromAQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::ScopedVirtualRuntime runtime;
        auto queue = SerialQueue::make("inner");
        queue->sync([&] { runtime->advance(1); });
      },
      "called from queue \"inner\"");
}

TEST(VirtualRuntimeTest, QueuesSyncingOnEachOtherAbortNamingTheCycle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> labels;  // each queue syncs on the next, the last on the first
    const char* message;
  };
  const Case cases[] = {
      {{"a", "b"}, R"(deadlock: queues wait on each other in sync: "a" -> "b" -> "a")"},
      {{"upload", "outbox", "log"},
       R"(deadlock: queues wait on each other in sync: "upload" -> "outbox" -> "log" -> "upload")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(
        {
          test::ScopedVirtualRuntime runtime;
          std::vector<std::shared_ptr<SerialQueue>> queues;
          for (const auto& label : c.labels) queues.push_back(SerialQueue::make(label));
          // The first queue holds still while the others, from the last one back, each sync on the
          // next; once the gate opens, the first closes the cycle.
          Semaphore gate;
          queues[0]->async([&, next = queues[1]] {
            gate.wait();
            next->sync([] {});
          });
          for (std::size_t i = queues.size() - 1; i > 0; --i) {
            queues[i]->async([next = queues[(i + 1) % queues.size()]] { next->sync([] {}); });
            runtime->runUntilIdle();
          }
          gate.signal();
          runtime->runUntilIdle();
        },
        c.message);
  }
}

TEST(VirtualRuntimeTest, SyncingBackJustAfterASyncReturnedIsNoDeadlock) {
  test::ScopedVirtualRuntime runtime;
  auto a = SerialQueue::make("a");
  auto b = SerialQueue::make("b");
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    Semaphore hold;
    b->async([&] { hold.wait(); });
    a->async([&] { b->sync([] {}); });
    runtime->runUntilIdle();
    // Runs on `b` right after a's task, while `a` may not have woken from its sync yet.
    b->async([&] { a->sync([&] { ++done; }); });
    hold.signal();
    runtime->runUntilIdle();
  }
  b->sync([] {});
  EXPECT_EQ(done, 50);
}

TEST(VirtualRuntimeTest, RunBlockingOnAdvancesTimeUntilTheCallReturns) {
  struct Case {
    const char* name;
    double releaseAfter;  // when another queue signals; the call waits at most 10 s
    double step;
    bool signalled;
    double returnedAt;
  };
  const Case cases[] = {
      {"released in time", 3, 0.5, true, 1003},
      {"released in time, coarse steps", 3, 4, true, 1003},
      {"released too late", 12, 1, false, 1010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedVirtualRuntime runtime;
    auto waiter = SerialQueue::make("waiter");
    auto releaser = SerialQueue::make("releaser");
    Semaphore semaphore;
    releaser->asyncAfter(c.releaseAfter, [&] { semaphore.signal(); });
    const auto [signalled, at] = test::runBlockingOn(
        *runtime, *waiter,
        [&] {
          return std::pair{semaphore.wait(10), uptimeNow()};
        },
        60, c.step);
    EXPECT_EQ(signalled, c.signalled);
    EXPECT_EQ(at, c.returnedAt);
    EXPECT_LT(uptimeNow(), c.returnedAt + c.step + 1e-9);  // it stopped advancing soon after
  }
  test::ScopedVirtualRuntime runtime;
  auto queue = SerialQueue::make("void");
  std::atomic<bool> ran{false};
  test::runBlockingOn(
      *runtime, *queue, [&] { ran = true; }, 1);
  EXPECT_TRUE(ran);
  EXPECT_EQ(uptimeNow(), 1000);
}

TEST(VirtualRuntimeTest, RunBlockingOnGivesUpAtItsCeiling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::ScopedVirtualRuntime runtime;
        auto queue = SerialQueue::make("stuck");
        Semaphore never;
        test::runBlockingOn(
            *runtime, *queue, [&] { never.wait(); }, 30, 1);
      },
      R"(runBlockingOn: the call on queue "stuck" did not return within 30 s of virtual time)");
}

}  // namespace
}  // namespace qv
