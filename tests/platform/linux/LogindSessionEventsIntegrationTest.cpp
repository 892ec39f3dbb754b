// The real sd-bus watcher against a fake logind on a private dbus-daemon.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/linux/LogindSessionEvents.h"
#include "platform/linux/SdBusHandles.h"
#include "runtime/Semaphore.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"

namespace qv {
namespace {

using platform::SessionEvent;
using platform::logind::LogindSessionEvents;

// Wide: the machine running the tests is shared and may be loaded.
constexpr double kWait = 30;

// Collects what one watcher delivers.
struct Recorder {
  std::shared_ptr<SerialQueue> queue = SerialQueue::make("session.events.test");
  std::mutex mutex;
  std::deque<SessionEvent> events;  // guarded by mutex
  Semaphore arrived{0};

  platform::SessionEvents::Handler handler() {
    return [this](SessionEvent event) {
      EXPECT_TRUE(queue->isCurrent());
      {
        std::lock_guard lock(mutex);
        events.push_back(event);
      }
      arrived.signal();
    };
  }
  // The next event, or none within the wait.
  std::optional<SessionEvent> next() {
    if (!arrived.wait(kWait)) return std::nullopt;
    std::lock_guard lock(mutex);
    const SessionEvent event = events.front();
    events.pop_front();
    return event;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

class LogindSessionEventsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = test::PrivateBus::start(&why);
    if (!bus_) GTEST_SKIP() << why;
  }

  ::testing::AssertionResult startFake(bool active, bool locked) {
    std::string why;
    logind_ = test::FakeLogind::start(bus_->address(), active, locked, &why);
    if (!logind_) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }

  // A watcher on the private bus (as both the system and the session bus), ready once it has read the
  // session's two properties.
  std::unique_ptr<LogindSessionEvents> watch(Recorder& recorder) {
    auto events = std::make_unique<LogindSessionEvents>(
        LogindSessionEvents::Options{bus_->address(), bus_->address(), 10});
    events->start(recorder.queue, recorder.handler());
    EXPECT_TRUE(logind_->waitForPropertyReads(2, kWait)) << "the watcher never read the session";
    return events;
  }

  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::FakeLogind> logind_;
};

TEST_F(LogindSessionEventsIntegrationTest, EveryKindOfEventArrivesOnTheQueueOncePerChange) {
  ASSERT_TRUE(startFake(true, false));
  Recorder r;
  auto events = watch(r);

  struct Step {
    const char* name;
    std::function<void()> act;
    SessionEvent expected;
  };
  auto* l = logind_.get();
  const std::vector<Step> steps = {
      {"inactive", [l] { l->setActive(false); }, SessionEvent::resignedActive},
      {"malformed changes are ignored; active again",
       [l] {
         l->sendMalformedChanges();
         l->setActive(true);
       },
       SessionEvent::becameActive},
      {"same value again is no change; Lock",
       [l] {
         l->setActive(true);
         l->lock();
       },
       SessionEvent::screenLocked},
      {"LockedHint after Lock tells nothing new; Unlock",
       [l] {
         l->setLockedHint(true);
         l->unlock();
       },
       SessionEvent::screenUnlocked},
      {"LockedHint alone", [l] { l->setLockedHint(true); }, SessionEvent::screenLocked},
      {"LockedHint cleared", [l] { l->setLockedHint(false); }, SessionEvent::screenUnlocked},
      {"screen saver on", [l] { l->screenSaverActive(true); }, SessionEvent::screenLocked},
      {"screen saver off", [l] { l->screenSaverActive(false); }, SessionEvent::screenUnlocked},
      {"sleep", [l] { l->prepareForSleep(true); }, SessionEvent::willSleep},
      {"wake", [l] { l->prepareForSleep(false); }, SessionEvent::didWake},
      {"shut-down called off tells nothing; shut-down",
       [l] {
         l->prepareForShutdown(false);
         l->prepareForShutdown(true);
       },
       SessionEvent::willPowerOff},
      {"the announced shut-down called off", [l] { l->prepareForShutdown(false); },
       SessionEvent::powerOffCancelled},
      {"another session's end tells nothing; this session's end is the log-out",
       [l] {
         l->removeSession("/org/freedesktop/login1/session/_32");
         l->removeSession();
       },
       SessionEvent::willPowerOff},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const auto got = r.next();
    ASSERT_TRUE(got.has_value()) << "nothing arrived";
    EXPECT_EQ(static_cast<int>(*got), static_cast<int>(step.expected));
  }
  events->cancel();
  EXPECT_EQ(r.pending(), 0u);
}

// A restarted bus daemon drops every connection: the watcher connects again, tells what changed while it
// was away, and hears logind's signals on the new connection.
TEST_F(LogindSessionEventsIntegrationTest, ALostBusIsConnectedToAgainAndAChangeMeanwhileIsTold) {
  ASSERT_TRUE(startFake(true, false));
  Recorder r;
  auto events = std::make_unique<LogindSessionEvents>(
      LogindSessionEvents::Options{bus_->socketAddress(), bus_->socketAddress(), 10});
  events->start(r.queue, r.handler());
  ASSERT_TRUE(logind_->waitForPropertyReads(2, kWait)) << "the watcher never read the session";

  logind_.reset();
  std::string why;
  ASSERT_TRUE(bus_->restart(&why)) << why;
  ASSERT_TRUE(startFake(true, true));  // locked while the watcher was away
  ASSERT_TRUE(logind_->waitForPropertyReads(2, kWait)) << "the watcher never came back";
  auto got = r.next();
  ASSERT_TRUE(got.has_value()) << "the change meanwhile was not told";
  EXPECT_EQ(static_cast<int>(*got), static_cast<int>(SessionEvent::screenLocked));

  logind_->prepareForSleep(true);
  got = r.next();
  ASSERT_TRUE(got.has_value()) << "no signal on the new connection";
  EXPECT_EQ(static_cast<int>(*got), static_cast<int>(SessionEvent::willSleep));
  events->cancel();
  EXPECT_EQ(r.pending(), 0u);
}

TEST_F(LogindSessionEventsIntegrationTest, OnlyLogindItselfIsBelieved) {
  ASSERT_TRUE(startFake(true, false));
  Recorder r;
  auto events = watch(r);
  // Another client sends logind's signal on logind's path: not from the name's owner, so not heard.
  auto impostor = platform::sdbus::openBus(bus_->address(), false);
  ASSERT_TRUE(impostor);
  ASSERT_GE(sd_bus_emit_signal(impostor.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "PrepareForSleep", "b", 1),
            0);
  sd_bus_flush(impostor.get());
  logind_->prepareForSleep(false);
  const auto got = r.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(static_cast<int>(*got), static_cast<int>(SessionEvent::didWake));
}

TEST_F(LogindSessionEventsIntegrationTest, TheSessionsStateAtStartIsNotReportedAsAChange) {
  ASSERT_TRUE(startFake(false, true));  // inactive and locked already
  Recorder r;
  auto events = watch(r);
  logind_->setActive(false);
  logind_->setLockedHint(true);
  logind_->setActive(true);
  const auto got = r.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(static_cast<int>(*got), static_cast<int>(SessionEvent::becameActive));
  logind_->unlock();
  const auto unlocked = r.next();
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(static_cast<int>(*unlocked), static_cast<int>(SessionEvent::screenUnlocked));
}

TEST_F(LogindSessionEventsIntegrationTest, NoHandlerRunsOnceCancelHasReturned) {
  ASSERT_TRUE(startFake(true, false));
  Recorder cancelled;
  Recorder witness;  // keeps watching: once it has the event, the other one would have had it too
  auto first = watch(cancelled);
  auto second = watch(witness);

  logind_->prepareForSleep(true);
  ASSERT_TRUE(witness.next().has_value());
  ASSERT_TRUE(cancelled.next().has_value());

  // Cancelled from inside its own handler, while events keep coming.
  Recorder fromHandler;
  auto* third = new LogindSessionEvents(LogindSessionEvents::Options{bus_->address(), bus_->address(), 10});
  std::atomic<int> calls{0};
  Semaphore thirdCalled(0);
  third->start(fromHandler.queue, [&calls, &thirdCalled, third](SessionEvent) {
    ++calls;
    third->cancel();
    thirdCalled.signal();
  });
  ASSERT_TRUE(logind_->waitForPropertyReads(2, kWait));

  first->cancel();
  for (int i = 0; i < 5; ++i) logind_->prepareForSleep(i % 2 == 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(witness.next().has_value()) << i;
  // Each watcher has its own connection: the third may get its first event after the witness has all.
  ASSERT_TRUE(thirdCalled.wait(kWait));
  fromHandler.queue->sync([] {});
  cancelled.queue->sync([] {});
  EXPECT_EQ(cancelled.pending(), 0u);
  EXPECT_EQ(calls, 1);
  delete third;
}

TEST_F(LogindSessionEventsIntegrationTest, WithoutABusCancelStillReturnsAndNothingArrives) {
  Recorder r;
  LogindSessionEvents events(
      LogindSessionEvents::Options{"unix:path=/nonexistent/qv-bus", "unix:path=/nonexistent/qv-bus", 1});
  events.start(r.queue, r.handler());
  events.cancel();
  EXPECT_EQ(r.pending(), 0u);
}

}  // namespace
}  // namespace qv
