#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/RepeatingTimer.h"
#include "runtime/Semaphore.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

// Uptime of every tick, recorded on the timer's queue.
class TickLog {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    times_.push_back(uptimeNow());
  }
  std::vector<double> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> times_;
};

class RepeatingTimerTest : public ::testing::Test {
 protected:
  test::ScopedVirtualRuntime runtime;
  std::shared_ptr<SerialQueue> queue = SerialQueue::make("timer");
  TickLog ticks;
};

TEST_F(RepeatingTimerTest, TenMinutesOfOneSecondTicksRunInOrderQuickly) {
  const auto started = std::chrono::steady_clock::now();
  auto timer = RepeatingTimer::start(queue, 1, 1, 0.1, [&] { ticks.add(); });
  runtime->advance(600);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const auto times = ticks.times();
  ASSERT_EQ(times.size(), 600u);
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 1001.0 + static_cast<double>(i));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(RepeatingTimerTest, FirstDelayThenEveryInterval) {
  struct Case {
    double firstDelay, interval, advance;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {5, 2, 10, {1005, 1007, 1009}},
      {0, 3, 7, {1000, 1003, 1006}},
      {0.5, 0.25, 1, {1000.5, 1000.75, 1001}},
      {30, 60, 29.9, {}},
      // Unusual numbers neither crash nor spin.
      {1, std::numeric_limits<double>::quiet_NaN(), 10, {1001}},
      {1, std::numeric_limits<double>::infinity(), 10, {1001}},
      {1, 1e300, 10, {1001}},
      {std::numeric_limits<double>::quiet_NaN(), 4, 5, {1000, 1004}},
      {std::numeric_limits<double>::infinity(), 1, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.firstDelay << " interval " << c.interval);
    test::ScopedVirtualRuntime scoped;
    TickLog log;
    auto timer = RepeatingTimer::start(queue, c.firstDelay, c.interval, 0, [&] { log.add(); });
    scoped->advance(c.advance);
    EXPECT_EQ(log.times(), c.expected);
    timer->cancel();
    scoped->runUntilIdle();
  }
}

TEST_F(RepeatingTimerTest, StallGivesOneTickNotABurst) {
  Semaphore never;
  bool first = true;  // on the queue
  auto timer = RepeatingTimer::start(queue, 1, 1, 0, [&] {
    ticks.add();
    if (std::exchange(first, false)) never.wait(3.5);  // holds the queue until 1004.5
  });
  runtime->advance(6);
  // Deadlines 1002, 1003 and 1004 fell in the stall: they merge into the one tick at 1004.5, and the
  // schedule keeps its phase.
  EXPECT_EQ(ticks.times(), (std::vector<double>{1001, 1004.5, 1005, 1006}));
}

TEST_F(RepeatingTimerTest, CancelledFromAnotherQueueNeverTicksAgain) {
  auto other = SerialQueue::make("other");
  auto timer = RepeatingTimer::start(queue, 1, 1, 0, [&] { ticks.add(); });
  runtime->advance(3);
  other->sync([&] { timer->cancel(); });
  EXPECT_TRUE(timer->isCancelled());
  runtime->advance(10);
  EXPECT_EQ(ticks.times().size(), 3u);
}

TEST_F(RepeatingTimerTest, TickAlreadyQueuedDoesNotRunAfterCancel) {
  auto other = SerialQueue::make("other");
  Semaphore never;
  queue->async([&] { never.wait(5); });  // the queue is busy until 1005
  auto timer = RepeatingTimer::start(queue, 1, 1, 0, [&] { ticks.add(); });
  runtime->advance(2);  // the 1001 tick waits on the queue
  other->sync([&] { timer->cancel(); });
  runtime->advance(10);
  EXPECT_TRUE(ticks.times().empty());
}

TEST_F(RepeatingTimerTest, DestroyingTheTimerStopsIt) {
  auto timer = RepeatingTimer::start(queue, 1, 1, 0, [&] { ticks.add(); });
  runtime->advance(2);
  timer.reset();
  runtime->advance(10);
  EXPECT_EQ(ticks.times().size(), 2u);
}

TEST_F(RepeatingTimerTest, CancelDoesNotWaitForARunningTick) {
  Semaphore started;
  Semaphore release;
  auto timer = RepeatingTimer::start(queue, 1, 1, 0, [&] {
    ticks.add();
    started.signal();
    release.wait();
  });
  runtime->advance(1);
  started.wait();
  timer->cancel();  // returns although the tick is still blocked
  EXPECT_TRUE(timer->isCancelled());
  release.signal();
  runtime->advance(10);
  EXPECT_EQ(ticks.times(), (std::vector<double>{1001}));
}

TEST_F(RepeatingTimerTest, TickMayCancelItsOwnTimer) {
  std::shared_ptr<RepeatingTimer> timer;
  timer = RepeatingTimer::start(queue, 1, 1, 0, [&] {
    ticks.add();
    if (ticks.times().size() == 2) timer->cancel();
  });
  runtime->advance(10);
  EXPECT_EQ(ticks.times(), (std::vector<double>{1001, 1002}));
}

// A timer told to skip ticks still ticks on its own deadlines: the first at or after the time asked
// for, the next from now for a time in the past, none at all while parked at +infinity.
TEST_F(RepeatingTimerTest, SkippedTicksKeepTheScheduleAndComeBackWhenAsked) {
  const double kNever = std::numeric_limits<double>::infinity();
  std::shared_ptr<RepeatingTimer> timer;
  timer = RepeatingTimer::start(queue, 0, 5, 0, [&] {
    ticks.add();
    if (ticks.times().size() == 1) timer->deferUntil(1017);  // from the tick itself, as a sensor does
  });
  runtime->advance(21);
  EXPECT_EQ(ticks.times(), (std::vector<double>{1000, 1020}));

  timer->deferUntil(kNever);
  runtime->advance(30);  // 1051
  EXPECT_EQ(ticks.times().size(), 2u) << "parked";
  timer->deferUntil(1060);
  timer->deferUntil(0);  // an earlier call wins over a later one: the next deadline from now
  runtime->advance(4);   // 1055
  EXPECT_EQ(ticks.times(), (std::vector<double>{1000, 1020, 1055}));
  timer->deferUntil(1055);  // the deadline that just ticked does not tick again
  runtime->advance(5);
  EXPECT_EQ(ticks.times(), (std::vector<double>{1000, 1020, 1055, 1060}));

  timer->deferUntil(1070);
  timer->cancel();
  timer->deferUntil(0);  // nothing after cancel
  runtime->advance(30);
  EXPECT_EQ(ticks.times().size(), 4u);
}

}  // namespace
}  // namespace qv
