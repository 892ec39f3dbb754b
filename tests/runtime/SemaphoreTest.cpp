#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "runtime/Clock.h"
#include "runtime/Semaphore.h"
#include "runtime/SerialQueue.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

struct WaitOutcome {
  bool signalled = false;
  double returnedAt = 0;
};

TEST(SemaphoreTest, TimedWaitOnVirtualTime) {
  struct Case {
    const char* name;
    long initial;
    std::optional<double> signalAfter;  // from another queue
    WaitOutcome expected;
  };
  const Case cases[] = {
      {"never signalled", 0, std::nullopt, {false, 1003}},
      {"signalled before the deadline", 0, 2, {true, 1002}},
      {"signalled after the deadline", 0, 4, {false, 1003}},
      {"already available", 1, std::nullopt, {true, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedVirtualRuntime runtime;
    auto waiter = SerialQueue::make("waiter");
    auto signaller = SerialQueue::make("signaller");
    Semaphore semaphore(c.initial);
    std::mutex mutex;
    std::optional<WaitOutcome> outcome;
    waiter->async([&] {
      const bool signalled = semaphore.wait(3);
      std::lock_guard lock(mutex);
      outcome = WaitOutcome{signalled, uptimeNow()};
    });
    if (c.signalAfter) signaller->asyncAfter(*c.signalAfter, [&] { semaphore.signal(); });
    runtime->advance(10);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->signalled, c.expected.signalled);
    EXPECT_EQ(outcome->returnedAt, c.expected.returnedAt);
  }
}

TEST(SemaphoreTest, CountsSignals) {
  test::ScopedVirtualRuntime runtime;
  auto queue = SerialQueue::make("consumer");
  Semaphore semaphore;
  semaphore.signal();
  semaphore.signal();
  std::atomic<int> taken{0};
  queue->async([&] {
    while (semaphore.wait(1)) ++taken;
  });
  runtime->advance(5);
  EXPECT_EQ(taken, 2);
}

TEST(SemaphoreTest, UntimedWaitWakesOnSignalFromAnotherQueue) {
  test::ScopedVirtualRuntime runtime;
  auto waiter = SerialQueue::make("waiter");
  auto signaller = SerialQueue::make("signaller");
  Semaphore semaphore;
  std::atomic<double> wokeAt{0};
  waiter->async([&] {
    semaphore.wait();
    wokeAt = uptimeNow();
  });
  signaller->asyncAfter(7, [&] { semaphore.signal(); });
  runtime->advance(10);
  EXPECT_EQ(wokeAt, 1007);
}

}  // namespace
}  // namespace qv
