#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "outbox/SystemQuit.h"
#include "runtime/Clock.h"
#include "session/SessionTestSupport.h"
#include "support/FakeQuitRequests.h"
#include "support/FakeSessionEvents.h"

namespace qv {
namespace {

using platform::QuitRequest;
using platform::SessionEvent;

struct QuitWatchWorld : test::ExamWorld {
  std::shared_ptr<test::FakeQuitRequests> requests = std::make_shared<test::FakeQuitRequests>();
  std::shared_ptr<test::FakeSessionEvents> events = std::make_shared<test::FakeSessionEvents>();
  std::shared_ptr<SerialQueue> main = SerialQueue::make("test.main");
  SystemQuit quit{{requests, events, logger.get()}};
  std::mutex mutex;
  std::vector<std::pair<SystemQuitReason, bool>> handed;  // with whether it came on the given queue; guarded
  std::vector<double> receivedAt;                         // guarded

  std::vector<std::pair<SystemQuitReason, bool>> reasons() {
    std::lock_guard lock(mutex);
    return handed;
  }
  std::vector<double> arrivals() {
    std::lock_guard lock(mutex);
    return receivedAt;
  }

  void start() {
    quit.start(main, [this](SystemQuitReason reason, double at) {
      std::lock_guard lock(mutex);
      handed.emplace_back(reason, main->isCurrent());
      receivedAt.push_back(at);
    });
  }
};

QuitRequest request(QuitRequest::Kind kind, const char* name, std::string sender) {
  QuitRequest r;
  r.kind = kind;
  r.name = name;
  if (!sender.empty()) r.senderPid = 4242;
  r.senderName = std::move(sender);
  return r;
}

TEST(SystemQuitTest, AnAnnouncedPowerOffOrAHangUpMakesTheQuitASystemOneAndTheLineSaysWhy) {
  struct Case {
    const char* name;
    std::optional<double> announcedBefore;  // seconds before the request
    bool calledOff;                         // the power-off was called off after its announcement
    QuitRequest request;
    SystemQuitReason reason;
    const char* line;
  };
  const auto term = request(QuitRequest::Kind::terminate, "SIGTERM", "systemd");
  const std::vector<Case> cases = {
      {"no announcement", std::nullopt, false, term, SystemQuitReason::other,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGTERM', log ud/sluk meldt: false → other"},
      {"announced 119 s before", 119, false, term, SystemQuitReason::system,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGTERM', log ud/sluk meldt: true → system"},
      {"announced 121 s before", 121, false, term, SystemQuitReason::other,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGTERM', log ud/sluk meldt: false → other"},
      {"announced 10 s before and called off", 10, true, term, SystemQuitReason::other,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGTERM', log ud/sluk meldt: false → other"},
      {"the session hangs up", std::nullopt, false, request(QuitRequest::Kind::hangUp, "SIGHUP", ""),
       SystemQuitReason::system,
       "Afslut-besked fra macOS: afsender ukendt, årsag 'SIGHUP', log ud/sluk meldt: false → system"},
      {"an interrupt from the terminal", std::nullopt, false,
       request(QuitRequest::Kind::interrupt, "SIGINT", "bash"), SystemQuitReason::other,
       "Afslut-besked fra macOS: afsender bash, årsag 'SIGINT', log ud/sluk meldt: false → other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWatchWorld w;
    w.start();
    if (c.announcedBefore) {
      w.events->post(SessionEvent::willPowerOff);
      w.rt->runUntilIdle();
      if (c.calledOff) w.events->post(SessionEvent::powerOffCancelled);
      w.rt->advance(*c.announcedBefore);
    }
    w.requests->post(c.request);
    w.rt->runUntilIdle();
    w.rt->advance(SystemQuit::kDecisionSeconds);
    const auto reasons = w.reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].first, c.reason);
    EXPECT_TRUE(reasons[0].second);
    EXPECT_EQ(w.logCount(c.line), 1);
    EXPECT_EQ(w.logCount("macOS melder log ud / genstart / sluk"), c.announcedBefore ? 1 : 0);
    EXPECT_EQ(w.logCount("macOS har aflyst genstart / sluk: prøven fortsætter"), c.calledOff ? 1 : 0);
  }
}

// At log-out systemd sends SIGTERM and at once SIGHUP, and logind drops the session: a log-out, one quit.
TEST(SystemQuitTest, ATerminateIsDecidedByWhatFollowsItWithinAShortWindow) {
  const auto term = request(QuitRequest::Kind::terminate, "SIGTERM", "systemd");
  const auto hangUp = request(QuitRequest::Kind::hangUp, "SIGHUP", "systemd");
  struct Case {
    const char* name;
    std::function<void(QuitWatchWorld&)> follow;  // after the terminate, within the window
    SystemQuitReason reason;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a hang-up follows", [&](QuitWatchWorld& w) { w.requests->post(hangUp); }, SystemQuitReason::system,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGHUP', log ud/sluk meldt: false → system"},
      {"the session is removed", [](QuitWatchWorld& w) { w.events->post(SessionEvent::willPowerOff); },
       SystemQuitReason::system,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGTERM', log ud/sluk meldt: true → system"},
      {"a second terminate only", [&](QuitWatchWorld& w) { w.requests->post(term); }, SystemQuitReason::other,
       "Afslut-besked fra macOS: afsender systemd, årsag 'SIGTERM', log ud/sluk meldt: false → other"},
  };
  // The quit is handed on as having come in with the terminate: the wait counts within its time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWatchWorld w;
    w.start();
    const double termAt = uptimeNow();
    w.requests->post(term);
    w.rt->runUntilIdle();
    w.rt->advance(SystemQuit::kDecisionSeconds * 0.8);
    c.follow(w);
    w.rt->runUntilIdle();
    w.rt->advance(SystemQuit::kDecisionSeconds * 4);
    const auto reasons = w.reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].first, c.reason);
    EXPECT_EQ(w.logCount(c.line), 1);
    EXPECT_THAT(w.arrivals(), ::testing::ElementsAre(termAt));
  }
  // Alone, it waits out the window, and no longer; a time the watcher stamped on it is kept.
  QuitWatchWorld w;
  w.start();
  auto stamped = term;
  stamped.receivedAt = uptimeNow() - 0.2;
  w.requests->post(stamped);
  w.rt->runUntilIdle();
  w.rt->advance(SystemQuit::kDecisionSeconds * 0.9);
  EXPECT_TRUE(w.reasons().empty());
  w.rt->advance(SystemQuit::kDecisionSeconds * 0.2);
  ASSERT_EQ(w.reasons().size(), 1u);
  EXPECT_EQ(w.reasons()[0].first, SystemQuitReason::other);
  EXPECT_THAT(w.arrivals(), ::testing::ElementsAre(*stamped.receivedAt));
}

TEST(SystemQuitTest, AQuitWithoutARequestAndAnAnnouncementStampedAheadAreJudgedAsWell) {
  QuitWatchWorld w;
  EXPECT_EQ(w.quit.classify(std::nullopt), SystemQuitReason::other);
  EXPECT_EQ(w.logCount("Lukning uden afslut-besked fra macOS (log ud/sluk meldt: false) → other"), 1);
  w.quit.noteAnnouncement();
  w.rt->setWallClock(w.t0 - 3600);  // the clock was set back after the announcement
  EXPECT_EQ(w.quit.classify(std::nullopt), SystemQuitReason::system);
  EXPECT_EQ(w.logCount("Lukning uden afslut-besked fra macOS (log ud/sluk meldt: true) → system"), 1);
}

TEST(SystemQuitTest, AfterCancelNoQuitIsHandedOn) {
  QuitWatchWorld w;
  w.start();
  w.start();  // a second start does nothing
  EXPECT_EQ(w.events->startCount(), 1);
  w.quit.cancel();
  EXPECT_FALSE(w.requests->watching());
  EXPECT_FALSE(w.events->watching());
  w.requests->post(request(QuitRequest::Kind::terminate, "SIGTERM", ""));
  w.rt->runUntilIdle();
  EXPECT_TRUE(w.reasons().empty());
}

TEST(SystemQuitTest, ACancelWhileATerminateWaitsHandsNothingOn) {
  QuitWatchWorld w;
  w.start();
  w.requests->post(request(QuitRequest::Kind::terminate, "SIGTERM", ""));
  w.rt->runUntilIdle();
  w.quit.cancel();
  w.rt->advance(SystemQuit::kDecisionSeconds * 4);
  EXPECT_TRUE(w.reasons().empty());
}

}  // namespace
}  // namespace qv
