#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Semaphore.h"
#include "runtime/SerialQueue.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

class SerialQueueTest : public ::testing::Test {
 protected:
  test::ScopedVirtualRuntime runtime;
};

TEST_F(SerialQueueTest, RunsTasksInOrderWithoutOverlap) {
  auto queue = SerialQueue::make("order");
  std::vector<int> seen;  // touched only on the queue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  runtime->runUntilIdle();
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  queue->sync([&] { EXPECT_EQ(seen, expected); });
  EXPECT_FALSE(overlapped);
}

TEST_F(SerialQueueTest, SyncFromAnotherQueueReturnsTheResult) {
  auto a = SerialQueue::make("a");
  auto b = SerialQueue::make("b");
  int value = 0;
  a->sync([&] { value = b->syncResult([&] { return b->isCurrent() && !a->isCurrent() ? 7 : -1; }); });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(SerialQueue::current(), nullptr);
  EXPECT_EQ(a->syncResult([&] { return SerialQueue::current(); }), a.get());
}

TEST_F(SerialQueueTest, SyncOnOwnQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = SerialQueue::make("self");
        queue->sync([&] { queue->sync([] {}); });
      },
      "sync called from its own queue \"self\"");
}

TEST_F(SerialQueueTest, AsyncAfterRunsOnVirtualTime) {
  auto queue = SerialQueue::make("later");
  std::mutex mutex;
  std::vector<std::pair<int, double>> fired;
  auto record = [&](int id) {
    std::lock_guard lock(mutex);
    fired.emplace_back(id, uptimeNow());
  };
  queue->asyncAfter(5, [&] { record(5); });
  queue->asyncAfter(2, [&] { record(2); });
  queue->asyncAfter(0, [&] { record(0); });
  runtime->runUntilIdle();
  runtime->advance(4);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(fired, (std::vector<std::pair<int, double>>{{0, 1000}, {2, 1002}}));
  }
  runtime->advance(1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2], (std::pair<int, double>{5, 1005}));
}

TEST_F(SerialQueueTest, ReleasedFromItsOwnTask) {
  auto queue = SerialQueue::make("self-release");
  Semaphore gate;
  Semaphore done;
  std::atomic<int> ran{0};
  // Once the gate opens, the second task holds the last reference; the third must still run after the
  // queue object is gone.
  queue->async([&] {
    gate.wait();
    ++ran;
  });
  queue->async([&, q = queue] { ++ran; });
  queue->async([&] {
    ++ran;
    done.signal();
  });
  queue.reset();
  gate.signal();
  runtime->runUntilIdle();
  done.wait();
  EXPECT_EQ(ran, 3);
}

TEST_F(SerialQueueTest, DelayedTaskMayHoldTheLastReference) {
  // The event that queues the task must not wait for the queue to drain: here the task itself waits on
  // virtual time, which only the firing (test) thread can move.
  auto queue = SerialQueue::make("delayed");
  Semaphore never;
  std::atomic<double> finishedAt{0};
  queue->asyncAfter(1, [&] {
    never.wait(5);
    finishedAt = uptimeNow();
  });
  queue.reset();
  runtime->advance(10);
  EXPECT_EQ(finishedAt, 1006);
}

TEST_F(SerialQueueTest, AsyncAfterWithUnusualDelays) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double delay;
    bool runsAtOnce;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), true},
      {-inf, true},
      {-1e300, true},
      {1e300, false},
      {inf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay " << c.delay);
    test::ScopedVirtualRuntime scoped;  // drops the far events when the case ends
    auto queue = SerialQueue::make("unusual");
    std::atomic<bool> ran{false};
    queue->asyncAfter(c.delay, [&] { ran = true; });
    scoped->runUntilIdle();
    EXPECT_EQ(ran, c.runsAtOnce);
    scoped->advance(1e6);
    EXPECT_EQ(ran, c.runsAtOnce);
  }
}

TEST_F(SerialQueueTest, ReleasedFromAnotherQueueWhoseTaskItsOwnTaskSyncsTo) {
  auto a = SerialQueue::make("a");
  auto b = SerialQueue::make("b");
  Semaphore gate;
  Semaphore done;
  b->async([&, a] {
    gate.wait();
    a->sync([] {});  // `a` is busy releasing `b` meanwhile
    done.signal();
  });
  a->async([b = std::move(b)]() mutable { b.reset(); });
  runtime->runUntilIdle();
  gate.signal();
  runtime->runUntilIdle();
  done.wait();
}

TEST_F(SerialQueueTest, TasksLeftAfterTheReleaseStillRunOnVirtualTime) {
  auto releaser = SerialQueue::make("releaser");
  auto queue = SerialQueue::make("released");
  Semaphore gate;
  Semaphore never;
  std::atomic<double> finishedAt{0};
  queue->async([&] { gate.wait(); });
  queue->async([&] {
    never.wait(5);  // a wait on virtual time, after the queue object is gone
    finishedAt = uptimeNow();
  });
  releaser->async([queue = std::move(queue)]() mutable { queue.reset(); });
  runtime->runUntilIdle();
  gate.signal();
  runtime->advance(10);
  EXPECT_EQ(finishedAt, 1005);
}

// A main queue served by a loop of its own on one thread, as the interface's event loop serves it.
class ThreadServedMainQueue final : public SerialQueue {
 public:
  ThreadServedMainQueue() : SerialQueue("main") {}
  bool isCurrent() const override { return std::this_thread::get_id() == thread_; }

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
};

TEST_F(SerialQueueTest, ReleasedOnTheThreadServingTheMainQueueDoesNotWaitForItsTasks) {
  const std::shared_ptr<SerialQueue> previous = mainQueue();
  setMainQueue(std::make_shared<ThreadServedMainQueue>());
  auto queue = SerialQueue::make("busy");
  Semaphore gate;
  Semaphore done;
  std::atomic<bool> finished{false};
  queue->async([&] {
    (void)gate.wait(5);  // on virtual time: a release that waited here could never return
    finished = true;
    done.signal();
  });
  runtime->runUntilIdle();
  queue.reset();
  EXPECT_FALSE(finished);
  gate.signal();
  runtime->runUntilIdle();
  done.wait();
  EXPECT_TRUE(finished);
  setMainQueue(previous);
}

}  // namespace
}  // namespace qv
