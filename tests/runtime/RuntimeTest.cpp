#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "runtime/Runtime.h"
#include "runtime/Semaphore.h"
#include "runtime/SerialQueue.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

// The system runtime, without waiting on real time: only events and waits that are already due.
TEST(RuntimeTest, SystemRuntimeClocks) {
  const double uptime = uptimeNow();
  EXPECT_GT(uptime, 0);
  EXPECT_GE(continuousNow(), uptime);  // boot time also counts the time spent asleep
  EXPECT_LE(uptime, uptimeNow());
  EXPECT_GT(wallNow(), Date(700000000));  // after 2023
}

TEST(RuntimeTest, SystemRuntimeFiresDueEventsAndSkipsCancelledOnes) {
  Runtime& runtime = Runtime::current();
  Semaphore fired;
  std::atomic<int> which{0};
  auto cancelled = runtime.scheduleAt(uptimeNow() + 3600, [&] { which = -1; });
  runtime.cancel(cancelled);
  runtime.cancel(cancelled);  // twice is harmless
  runtime.scheduleAt(uptimeNow() - 1, [&] {
    which = 1;
    fired.signal();
  });
  fired.wait();
  EXPECT_EQ(which, 1);
  EXPECT_FALSE(fired.wait(0));
  EXPECT_FALSE(fired.wait(-1));
}

TEST(RuntimeTest, NotANumberDeadlinesAreDueAtOnce) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  Runtime& runtime = Runtime::current();
  Semaphore fired;
  runtime.scheduleAt(nan, [&] { fired.signal(); });
  runtime.scheduleAt(uptimeNow() - 1, [&] { fired.signal(); });
  fired.wait();
  fired.wait();
  EXPECT_FALSE(fired.wait(nan));  // times out at once instead of waiting for years
}

TEST(RuntimeTest, EventMayHoldTheLastReferenceToABusyQueue) {
  // When the event's closure goes, the queue goes with it, on the event thread; the queue's task then
  // needs the next event, so that thread must not wait for the queue to drain.
  Runtime& runtime = Runtime::current();
  auto queue = SerialQueue::make("busy");
  Semaphore gate;
  Semaphore done;
  queue->async([&] {
    gate.wait();
    Semaphore next;
    Runtime::current().scheduleAt(uptimeNow() - 1, [&] { next.signal(); });
    next.wait();
    done.signal();
  });
  runtime.scheduleAt(uptimeNow() - 1, [&gate, queue = std::move(queue)] { gate.signal(); });
  EXPECT_TRUE(done.wait(60));  // returns at once unless the event thread is stuck
}

TEST(RuntimeTest, InstallReturnsThePreviousRuntime) {
  Runtime* system = &Runtime::current();
  auto virtualRuntime = std::make_shared<test::VirtualRuntime>();
  auto previous = Runtime::install(virtualRuntime);
  EXPECT_EQ(previous.get(), system);
  EXPECT_EQ(&Runtime::current(), virtualRuntime.get());
  EXPECT_EQ(Runtime::currentShared(), virtualRuntime);
  EXPECT_EQ(uptimeNow(), 1000);
  EXPECT_EQ(Runtime::install(previous), virtualRuntime);
  EXPECT_EQ(&Runtime::current(), system);
  Runtime::install(nullptr);  // null means the system runtime
  EXPECT_EQ(&Runtime::current(), system);
}

}  // namespace
}  // namespace qv
