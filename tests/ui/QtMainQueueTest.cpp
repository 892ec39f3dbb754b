#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Semaphore.h"
#include "support/Eventually.h"
#include "ui/QtMainQueue.h"

namespace qv {
namespace {

// Each test has its own application object and a main queue served by its loop. Time is real here:
// what is tested is the Qt loop itself; every wait is bounded and short. A program of its own (see main
// below): a process has one application object at a time, and the other ui tests keep theirs to the end.
class QtMainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QCoreApplication>(argc, argv);
    queue = QtMainQueue::make();
  }
  void TearDown() override {
    queue.reset();
    app.reset();
  }

  // Serves the loop until `done`, at most `seconds`.
  static bool serveUntil(const std::function<bool()>& done, double seconds = 20) {
    return test::eventually(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
          return done();
        },
        seconds);
  }

  int argc = 1;
  char name[8] = "qv-test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  std::shared_ptr<QtMainQueue> queue;
};

TEST_F(QtMainQueueTest, RunsTasksFromAnyThreadInOrderOnTheGuiThread) {
  std::mutex mutex;
  std::vector<int> seen;  // guarded by mutex
  std::atomic<int> offThread{0};
  auto post = [&](int i) {
    queue->async([&, i] {
      if (!queue->isCurrent()) ++offThread;
      std::lock_guard lock(mutex);
      seen.push_back(i);
    });
  };
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) post(i);
  });
  worker.join();
  for (int i = 200; i < 300; ++i) post(i);
  ASSERT_TRUE(serveUntil([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 300;
  }));
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[i] = i;
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(offThread, 0);
}

TEST_F(QtMainQueueTest, IsCurrentOnlyOnTheGuiThreadWhileTheApplicationLives) {
  EXPECT_TRUE(queue->isCurrent());
  bool onWorker = true;
  std::thread([&] { onWorker = queue->isCurrent(); }).join();
  EXPECT_FALSE(onWorker);
  auto other = SerialQueue::make("other");
  EXPECT_FALSE(other->syncResult([&] { return queue->isCurrent(); }));
  other.reset();
  app.reset();
  EXPECT_FALSE(queue->isCurrent());
}

TEST_F(QtMainQueueTest, SyncFromAWorkerWaitsForTheGuiThread) {
  std::atomic<bool> returned{false};
  int answer = 0;
  bool ranOnGui = false;
  std::thread worker([&] {
    answer = queue->syncResult([&] {
      ranOnGui = queue->isCurrent();
      return 42;
    });
    returned = true;
  });
  EXPECT_TRUE(serveUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(ranOnGui);
}

TEST_F(QtMainQueueTest, SyncOnTheGuiThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(queue->sync([] {}), "sync called from its own queue \"main\"");
}

TEST_F(QtMainQueueTest, AsyncAfterRunsOnTheGuiThreadOnceDue) {
  std::mutex mutex;
  std::vector<int> order;  // guarded by mutex
  std::atomic<bool> allOnGui{true};
  const double start = uptimeNow();
  std::atomic<double> laterAt{0};
  auto record = [&](int id) {
    if (!queue->isCurrent()) allOnGui = false;
    std::lock_guard lock(mutex);
    order.push_back(id);
  };
  queue->asyncAfter(0.2, [&] {
    laterAt = uptimeNow();
    record(2);
  });
  queue->asyncAfter(0.05, [&] { record(1); });
  queue->asyncAfter(0, [&] { record(0); });
  DelayedTask cancelled = queue->asyncAfter(0.1, [&] { record(-1); });
  cancelled.cancel();
  ASSERT_TRUE(serveUntil([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  EXPECT_GE(laterAt - start, 0.2);
  EXPECT_TRUE(allOnGui);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(QtMainQueueTest, ReleasingABusyQueueOnTheGuiThreadDoesNotBlock) {
  const std::shared_ptr<SerialQueue> previous = mainQueue();
  setMainQueue(queue);
  Semaphore gate;
  std::atomic<bool> finished{false};
  std::atomic<bool> released{false};
  std::atomic<bool> finishedBeforeRelease{true};
  queue->async([&] {
    auto busy = SerialQueue::make("busy");
    busy->async([&] {
      (void)gate.wait(10);  // a release that waited for this would freeze the loop for 10 s
      finished = true;
    });
    busy.reset();
    finishedBeforeRelease = finished.load();
    released = true;
  });
  EXPECT_TRUE(serveUntil([&] { return released.load(); }));
  EXPECT_FALSE(finishedBeforeRelease);
  gate.signal();
  EXPECT_TRUE(test::eventually([&] { return finished.load(); }, 20));
  setMainQueue(previous);
}

TEST_F(QtMainQueueTest, TasksAreDroppedOnceTheApplicationIsGone) {
  auto pendingCapture = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  queue->async([&, pendingCapture] { ++ran; });  // never served before the application goes
  app.reset();
  EXPECT_EQ(pendingCapture.use_count(), 1) << "a queued task is released unrun";

  auto lateCapture = std::make_shared<int>(0);
  queue->async([&, lateCapture] { ++ran; });
  EXPECT_EQ(lateCapture.use_count(), 1);
  queue->asyncAfter(0.01, [&] { ++ran; });
  std::atomic<bool> syncReturned{false};
  std::thread worker([&] {
    queue->sync([&] { ++ran; });
    syncReturned = true;
  });
  EXPECT_TRUE(test::eventually([&] { return syncReturned.load(); }, 20));
  worker.join();
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
