#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/NotificationCenter.h"
#include "runtime/Semaphore.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

class NotificationCenterTest : public ::testing::Test {
 protected:
  test::ScopedVirtualRuntime runtime;
  NotificationCenter center;
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex

  void record(std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> seenNow() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST_F(NotificationCenterTest, DirectObserverRunsOnThePostingThreadQueueObserverOnItsQueue) {
  auto poster = SerialQueue::make("poster");
  auto observerQueue = SerialQueue::make("observer");
  center.addObserver("Changed", nullptr, [&](const Notification& n) {
    record("direct on " + (SerialQueue::current() ? SerialQueue::current()->label() : std::string("none")) +
           " " + n.userInfo.at("key"));
  });
  center.addObserver("Changed", observerQueue, [&](const Notification& n) {
    record("queued on " + SerialQueue::current()->label() + " " + n.userInfo.at("key"));
  });
  center.addObserver("Other", nullptr, [&](const Notification&) { record("other"); });

  poster->sync([&] { center.post(Notification{"Changed", {}, {{"key", "v"}}}); });
  runtime->runUntilIdle();
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"direct on poster v", "queued on observer v"}));
}

TEST_F(NotificationCenterTest, PostDoesNotWaitForABusyObserverQueue) {
  auto observerQueue = SerialQueue::make("busy");
  Semaphore release;
  observerQueue->async([&] { release.wait(); });
  center.addObserver("Ping", observerQueue,
                     [&](const Notification& n) { record(std::any_cast<std::string>(n.object)); });
  center.post("Ping", std::string("payload"));  // returns while the observer queue is blocked
  EXPECT_TRUE(seenNow().empty());
  release.signal();
  runtime->runUntilIdle();
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"payload"}));
}

TEST_F(NotificationCenterTest, ObserverMayPostAddAndRemoveObservers) {
  NotificationCenter::ObserverId first = 0;
  first = center.addObserver("A", nullptr, [&](const Notification&) {
    record("A");
    center.removeObserver(first);
    center.addObserver("B", nullptr, [&](const Notification&) { record("B late"); });
    center.post("B");
  });
  center.addObserver("B", nullptr, [&](const Notification&) { record("B"); });
  center.post("A");
  center.post("A");  // the first observer removed itself
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"A", "B", "B late"}));
}

TEST_F(NotificationCenterTest, RemovedObserverIsNotCalledEvenWithADeliveryQueued) {
  auto observerQueue = SerialQueue::make("observer");
  Semaphore release;
  observerQueue->async([&] { release.wait(); });
  auto id = center.addObserver("Ping", observerQueue, [&](const Notification&) { record("late"); });
  auto direct = center.addObserver("Ping", nullptr, [&](const Notification&) { record("direct"); });
  center.post("Ping");
  center.removeObserver(id);
  center.removeObserver(direct);
  center.removeObserver(direct);  // removing twice is harmless
  center.post("Ping");
  release.signal();
  runtime->runUntilIdle();
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"direct"}));
}

TEST_F(NotificationCenterTest, OneCenterDeliversAcrossThreads) {
  // Observed on one queue, posted from another queue's thread.
  auto observerQueue = SerialQueue::make("observer");
  auto poster = SerialQueue::make("poster");
  const auto id =
      center.addObserver("NotificationCenterTest.Shared", observerQueue,
                         [&](const Notification& n) { record(std::any_cast<std::string>(n.object)); });
  poster->sync([this] { center.post("NotificationCenterTest.Shared", std::string("hello")); });
  runtime->runUntilIdle();
  center.removeObserver(id);
  EXPECT_EQ(seenNow(), (std::vector<std::string>{"hello"}));
}

}  // namespace
}  // namespace qv
