// The quick quit that the system asks for: the seal of the session, the closing notice, the sign-out
// otherwise, the join with a running shutdown and the completion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "outbox/OutboxSessionSupport.h"
#include "outbox/SessionResume.h"
#include "outbox/Shutdown.h"
#include "outbox/SystemQuit.h"
#include "runtime/Clock.h"
#include "support/FakeShutdownInhibitor.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::FakeTransport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kSealedLine =
    "Sessionen er gemt krypteret: startes klienten igen inden for 3 min., fortsætter prøven uden nyt login. "
    "Logger ikke ud";
constexpr const char* kQuitWarning =
    "macOS beder Quorvantis lukke under prøven (fx ny tilladelse, log ud eller sluk)";

struct QuitWorld : test::ShutdownWorldBase {
  std::shared_ptr<test::FakeShutdownInhibitor> inhibitor;
  std::shared_ptr<SessionResume> resume;
  std::atomic<int> completions{0};
  std::atomic<bool> completedOnMain{true};
  bool saveWorks = true;

  // `hold`: the system's maximum delay, in seconds.
  explicit QuitWorld(double hold = 3) : inhibitor(std::make_shared<test::FakeShutdownInhibitor>(hold)) {
    exam->update(test::makeExam(t0 - 600, t0 + 3600), test::makeStudent());
    resume = std::make_shared<SessionResume>(SessionResume::Dependencies{
        [f = folder] { return std::optional<std::filesystem::path>(f); }, store, logger.get(), token});
    SignInResponse signIn;
    signIn.result = SignInStatus::ok;
    signIn.token = test::kSessionToken;
    signIn.exam = test::makeExam(t0 - 600, t0 + 3600);
    signIn.hasExam = true;
    resume->setCurrent(signIn);
    inhibitor->hold();
  }

  void make() override {
    ShutdownServices services = commonServices();
    services.saveSession = [this](Date closedAt, std::optional<Date> examEnd) {
      return saveWorks && resume->save(closedAt, examEnd);
    };
    services.deleteSessionFile = [r = resume] { r->remove(); };
    services.inhibitor = inhibitor;
    makeShutdown(std::move(services));
  }

  // Asks for the quit on the main queue, for a request that came in `ago` seconds before; returns once
  // everything that needs no time has run.
  void quit(SystemQuitReason reason, double ago = 0) {
    if (!shutdown) make();
    mainQueue()->async([this, reason, ago] {
      shutdown->systemQuit(
          reason,
          [this] {
            if (!mainQueue()->isCurrent()) completedOnMain = false;
            ++completions;
          },
          uptimeNow() - ago);
    });
    rt->runUntilIdle();
  }

  bool sessionFile() const { return std::filesystem::exists(folder / SessionResume::kFileName); }

  // The lines of the quit, without times and levels, in order.
  std::vector<std::string> quitLines() {
    return linesFrom(
        {"Besked om lukning", "Sessionen er gemt", "Logget ud", "Sidste log", "Lukningen varede"});
  }
};

TEST(ShutdownSystemQuitTest, TheReasonTheStateAndTheNetworkDecideBetweenTheSealAndTheSignOut) {
  struct Case {
    const char* name;
    SystemQuitReason reason;
    State state;
    bool online;
    bool saveWorks;
    bool sealed;
    std::size_t noticesLeft;  // closing notices in the outbox afterwards
    std::vector<std::string> calls;
    std::vector<std::string> lines;
  };
  const std::string sent = "Besked om lukning sendt til tilsynet";
  const std::string offline = "Besked om lukning kan ikke sendes offline: gemt og sendes efter genstart";
  const std::vector<Case> cases = {
      {"power-off during the exam, online",
       SystemQuitReason::system,
       State::inProgress,
       true,
       true,
       true,
       0,
       {"addnotification", "saveSessionLog"},
       {sent, kSealedLine, "Sidste log sendes"}},
      {"power-off during the exam, offline",
       SystemQuitReason::system,
       State::inProgress,
       false,
       true,
       true,
       1,
       {},
       {offline, kSealedLine}},
      {"permission during the exam, offline",
       SystemQuitReason::permission,
       State::inProgress,
       false,
       true,
       true,
       1,
       {},
       {offline, kSealedLine}},
      {"log-out while waiting: sealed, no notice before the window",
       SystemQuitReason::system,
       State::waiting,
       true,
       true,
       true,
       0,
       {"saveSessionLog"},
       {kSealedLine, "Sidste log sendes"}},
      {"other quit during the exam",
       SystemQuitReason::other,
       State::inProgress,
       true,
       true,
       false,
       0,
       {"signOut", "saveSessionLog"},
       {"Logget ud (userChoice)", "Sidste log sendes"}},
      {"power-off after the exam",
       SystemQuitReason::system,
       State::ended,
       true,
       true,
       false,
       0,
       {"signOut", "saveSessionLog"},
       {"Logget ud (examEnded)", "Sidste log sendes"}},
      {"power-off after the student cancelled",
       SystemQuitReason::system,
       State::cancelledByUser,
       true,
       true,
       false,
       0,
       {"signOut", "saveSessionLog"},
       {"Logget ud (userChoice)", "Sidste log sendes"}},
      {"the session file cannot be written",
       SystemQuitReason::system,
       State::inProgress,
       true,
       false,
       false,
       0,
       {"signOut", "saveSessionLog"},
       {"Logget ud (userChoice)", "Sidste log sendes"}},
      {"other quit offline", SystemQuitReason::other, State::inProgress, false, true, false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWorld w;
    w.setOnline(c.online);
    w.saveWorks = c.saveWorks;
    switch (c.state) {
      case State::waiting:
        w.exam->update(test::makeExam(w.t0 + 600, w.t0 + 3600), test::makeStudent());
        break;
      case State::ended:
        w.exam->update(test::makeExam(w.t0 - 3600, w.t0 - 60), test::makeStudent());
        break;
      case State::cancelledByUser:
        w.exam->markCancelledByUser(true);
        break;
      default:
        break;
    }
    ASSERT_EQ(w.exam->snapshot().state(), c.state);
    std::filesystem::create_directories(w.folder);
    std::ofstream(w.folder / "run.log") << "x";
    w.defaults->set("some.key", 1);

    w.quit(c.reason);
    w.rt->advance(10);

    EXPECT_EQ(w.logCount(kQuitWarning), 1);
    EXPECT_EQ(w.sessionFile(), c.sealed);
    EXPECT_EQ(w.store->count(), c.noticesLeft);
    EXPECT_THAT(w.calls(), ElementsAreArray(c.calls));
    EXPECT_THAT(w.quitLines(), ElementsAreArray(c.lines));
    for (const auto& notice : w.bodies("addnotification")) {
      EXPECT_EQ(notice["Message"], "MacOS logges ud / genstartes / slukkes");
      EXPECT_EQ(notice["Type"], 3);
    }
    EXPECT_EQ(w.completions.load(), 1);
    EXPECT_TRUE(w.completedOnMain.load());
    EXPECT_TRUE(w.shutdown->terminationApproved());
    EXPECT_EQ(w.stops.load(), 1);
    // Quick: no drain, no removal, no termination of its own; only the log files and the defaults go.
    EXPECT_EQ(w.remover->removals.load(), 0);
    EXPECT_EQ(w.terminator->terminations.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(w.folder / "run.log"));
    EXPECT_FALSE(w.defaults->object("some.key").has_value());
    EXPECT_FALSE(w.inhibitor->isHeld());
  }
}

// A closing notice counts as delivered only when the backend took it in; otherwise its outbox copy stays
// for the next start.
TEST(ShutdownSystemQuitTest, AClosingNoticeThatIsNotTakenInStaysInTheOutbox) {
  struct Case {
    const char* name;
    TransportResult outcome;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"503", FakeTransport::answer(503, std::string()), false},
      {"500 with a body", FakeTransport::answer(500, std::string(R"({"result":0})")), false},
      {"408", FakeTransport::answer(408, std::string()), false},
      {"425", FakeTransport::answer(425, std::string()), false},
      {"429", FakeTransport::answer(429, std::string()), false},
      {"200 empty", FakeTransport::answer(200, std::string()), false},
      {"200 undecodable", FakeTransport::answer(200, std::string("<html>")), false},
      {"connection lost", FakeTransport::failure(URLError::networkConnectionLost), false},
      {"200 decoded", FakeTransport::answer(200, std::string(R"({"result":0})")), true},
      {"400 refused for good", FakeTransport::answer(400, std::string()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWorld w;
    w.setOnline(true);
    w.transport->enqueue(c.outcome);
    w.quit(SystemQuitReason::system);
    w.rt->advance(10);
    ASSERT_EQ(w.bodies("addnotification").size(), 1u);
    if (c.delivered) {
      EXPECT_EQ(w.store->count(), 0u);
      EXPECT_EQ(w.logCount("Besked om lukning sendt til tilsynet"), 1);
    } else {
      EXPECT_EQ(w.store->count(), 1u);
      EXPECT_EQ(w.logCount("Besked om lukning sendt til tilsynet"), 0);
      EXPECT_EQ(w.logCount("Besked om lukning nåede ikke frem: gemt og sendes efter genstart"), 1);
    }
    EXPECT_EQ(w.completions.load(), 1);
  }
}

// The session file and the notice's outbox copy are on disk before anything waits for the network.
TEST(ShutdownSystemQuitTest, TheSealAndTheStoredNoticeComeBeforeTheNetwork) {
  QuitWorld w;
  w.setOnline(true);
  w.transport->enqueueUnanswered();
  w.quit(SystemQuitReason::system);
  ASSERT_EQ(w.transport->heldCount(), 1u);
  EXPECT_TRUE(w.sessionFile());
  EXPECT_EQ(w.store->count(), 1u);
  EXPECT_EQ(w.completions.load(), 0);
  w.rt->advance(4.1);
  EXPECT_EQ(w.completions.load(), 1);
  EXPECT_EQ(w.store->count(), 1u);
  EXPECT_THAT(w.calls(), ElementsAre("addnotification", "saveSessionLog"));
  EXPECT_FALSE(w.inhibitor->isHeld());
  w.transport->cancelAll();
  w.rt->runUntilIdle();
}

// Without an announcement waiting on the hold, nothing in the system waits for the client: a quit has two
// calls of 3 seconds (4 with the margin), counted from its first request, so the wait for a hang-up after a
// lone terminate comes out of that time. The sign-out goes first and says it failed.
TEST(ShutdownSystemQuitTest, WithASilentBackendAQuitEndsWithinItsOwnTimeCountedFromItsFirstRequest) {
  struct Case {
    SystemQuitReason reason;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {SystemQuitReason::system, {"addnotification", "saveSessionLog"}},
      {SystemQuitReason::other, {"signOut", "saveSessionLog"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.reason));
    QuitWorld w(5);
    w.setOnline(true);
    for (int i = 0; i < 3; ++i) w.transport->enqueueUnanswered();
    w.quit(c.reason, SystemQuit::kDecisionSeconds);
    w.rt->advance(Shutdown::kQuickQuitSeconds - SystemQuit::kDecisionSeconds - 0.05);
    EXPECT_EQ(w.completions.load(), 0);
    w.rt->advance(0.1);
    EXPECT_EQ(w.completions.load(), 1);
    EXPECT_THAT(w.calls(), ElementsAreArray(c.calls));
    for (const auto& request : w.transport->requests()) EXPECT_EQ(request.timeout, 3);
    EXPECT_EQ(w.logCount("Udlogningen (userChoice) nåede ikke frem til tilsynet"),
              c.reason == SystemQuitReason::other ? 1 : 0);
    EXPECT_EQ(w.logCount("Lukningen varede"), 0);
    EXPECT_FALSE(w.inhibitor->isHeld());
    w.transport->cancelAll();
    w.rt->runUntilIdle();
  }
}

// A backend that answers in 2.5 seconds: a lone terminate (which waited for a hang-up) and a hang-up each
// get the final log through. Only while an announced power-off or sleep waits on the hold do the calls
// share its delay (5 s here, less the margin), and the final log is cut short.
TEST(ShutdownSystemQuitTest, TheFinalLogGetsItsOwnTimeUnlessAnAnnouncementWaitsOnTheHold) {
  struct Case {
    const char* name;
    SystemQuitReason reason;
    double ago;                                       // the first request came in this long before the quit
    std::optional<platform::SessionEvent> announced;  // during the quit
    std::vector<std::string> calls;
    double finalLogTimeout;
    double ends;  // after the quit began
  };
  constexpr double kAnswer = 2.5;
  const std::vector<Case> cases = {
      {"a terminate alone",
       SystemQuitReason::other,
       SystemQuit::kDecisionSeconds,
       std::nullopt,
       {"signOut", "saveSessionLog"},
       3,
       2 * kAnswer},
      {"a hang-up",
       SystemQuitReason::system,
       0,
       std::nullopt,
       {"addnotification", "saveSessionLog"},
       3,
       2 * kAnswer},
      {"a power-off announced",
       SystemQuitReason::system,
       0,
       platform::SessionEvent::willPowerOff,
       {"addnotification", "saveSessionLog"},
       4 - kAnswer,
       4},
      {"a sleep announced",
       SystemQuitReason::other,
       0,
       platform::SessionEvent::willSleep,
       {"signOut", "saveSessionLog"},
       4 - kAnswer,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWorld w(5);
    w.setOnline(true);
    const double start = uptimeNow();
    w.transport->enqueueAt(start + kAnswer, FakeTransport::answer(200, std::string(R"({"result":0})")));
    w.transport->enqueueAt(start + 2 * kAnswer, FakeTransport::answer(200, std::string(R"({"result":0})")));
    w.quit(c.reason, c.ago);
    if (c.announced) w.shutdown->sessionEvent(*c.announced);
    w.rt->advance(c.ends - 0.05);
    EXPECT_EQ(w.completions.load(), 0);
    w.rt->advance(0.1);
    EXPECT_EQ(w.completions.load(), 1);
    EXPECT_THAT(w.calls(), ElementsAreArray(c.calls));
    ASSERT_EQ(w.transport->requests().size(), 2u);
    EXPECT_EQ(w.transport->requests()[0].timeout, 3);
    EXPECT_NEAR(w.transport->requests()[1].timeout, c.finalLogTimeout, 0.01);
    EXPECT_EQ(w.logCount("Lukningen varede"), 0);
    EXPECT_FALSE(w.inhibitor->isHeld());
    w.transport->cancelAll();
    w.rt->runUntilIdle();
  }
}

// Every suspend and power-off would otherwise wait out logind's whole delay.
TEST(ShutdownSystemQuitTest, TheHoldIsGivenBackForASleepAndTakenAgainAfterTheWake) {
  QuitWorld w;
  w.make();
  w.shutdown->sessionEvent(platform::SessionEvent::willSleep);
  w.rt->runUntilIdle();
  EXPECT_FALSE(w.inhibitor->isHeld());
  w.shutdown->sessionEvent(platform::SessionEvent::didWake);
  w.rt->runUntilIdle();
  EXPECT_TRUE(w.inhibitor->isHeld());
  EXPECT_EQ(w.inhibitor->holds.load(), 2);
  // Once a quit has begun, a wake takes nothing again.
  w.setOnline(false);
  w.quit(SystemQuitReason::other);
  w.rt->advance(1);
  ASSERT_EQ(w.completions.load(), 1);
  w.shutdown->sessionEvent(platform::SessionEvent::didWake);
  w.rt->runUntilIdle();
  EXPECT_FALSE(w.inhibitor->isHeld());
}

TEST(ShutdownSystemQuitTest, APowerOffAnnouncementSealsTheSessionAndGivesTheHoldBackBeforeTheQuit) {
  QuitWorld w(5);
  w.setOnline(true);
  w.make();
  w.shutdown->sessionEvent(platform::SessionEvent::willPowerOff);
  w.rt->runUntilIdle();
  EXPECT_TRUE(w.sessionFile());
  EXPECT_THAT(w.calls(), ElementsAre("addnotification"));
  EXPECT_FALSE(w.inhibitor->isHeld());
  EXPECT_EQ(w.logCount("Besked om lukning sendt til tilsynet"), 1);
  EXPECT_EQ(w.completions.load(), 0);  // the client goes on until the system asks it to quit

  // The quit that follows uses the seal: no second notice, no sign-out.
  w.rt->advance(30);
  w.quit(SystemQuitReason::system);
  w.rt->advance(5);
  EXPECT_EQ(w.completions.load(), 1);
  EXPECT_THAT(w.calls(), ElementsAre("addnotification", "saveSessionLog"));
  EXPECT_EQ(w.logCount(kSealedLine), 1);
  EXPECT_TRUE(w.sessionFile());
}

// A power-off called off leaves the exam as it was before the announcement: no session file that a later
// start would resume from, the hold taken again, and a later quit judged afresh.
TEST(ShutdownSystemQuitTest, APowerOffCalledOffTakesTheSealBackAndTheHoldAgain) {
  struct Case {
    const char* name;
    SystemQuitReason laterQuit;
    std::vector<std::string> laterCalls;
    bool sealedAtTheEnd;
  };
  const std::vector<Case> cases = {
      {"a later quit of another kind signs out",
       SystemQuitReason::other,
       {"signOut", "saveSessionLog"},
       false},
      {"a later power-off seals again",
       SystemQuitReason::system,
       {"addnotification", "saveSessionLog"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitWorld w(5);
    w.setOnline(true);
    w.make();
    w.shutdown->sessionEvent(platform::SessionEvent::willPowerOff);
    w.rt->runUntilIdle();
    ASSERT_TRUE(w.sessionFile());
    ASSERT_FALSE(w.inhibitor->isHeld());

    w.rt->advance(10);
    w.shutdown->sessionEvent(platform::SessionEvent::powerOffCancelled);
    w.rt->runUntilIdle();
    EXPECT_FALSE(w.sessionFile());
    EXPECT_TRUE(w.inhibitor->isHeld());
    EXPECT_EQ(w.inhibitor->holds.load(), 2);
    EXPECT_EQ(w.stops.load(), 0);  // the sensors went on all along
    EXPECT_EQ(w.exam->snapshot().state(), State::inProgress);

    w.rt->advance(10);
    w.quit(c.laterQuit);
    w.rt->advance(Shutdown::kQuickQuitSeconds);
    EXPECT_EQ(w.completions.load(), 1);
    auto calls = w.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "addnotification");  // the announcement's
    calls.erase(calls.begin());
    EXPECT_THAT(calls, ElementsAreArray(c.laterCalls));
    EXPECT_EQ(w.sessionFile(), c.sealedAtTheEnd);
    EXPECT_EQ(w.logCount(kSealedLine), c.sealedAtTheEnd ? 1 : 0);
    EXPECT_FALSE(w.inhibitor->isHeld());
  }
}

// Once a quit has begun, a power-off called off changes nothing: the quit ends as it began.
TEST(ShutdownSystemQuitTest, APowerOffCalledOffDuringAQuitLeavesTheQuitAlone) {
  QuitWorld w(5);
  w.setOnline(false);
  w.quit(SystemQuitReason::system);
  w.shutdown->sessionEvent(platform::SessionEvent::powerOffCancelled);
  w.rt->advance(1);
  EXPECT_EQ(w.completions.load(), 1);
  EXPECT_TRUE(w.sessionFile());
  EXPECT_FALSE(w.inhibitor->isHeld());
}

TEST(ShutdownSystemQuitTest, AQuitDuringTheDrainJoinsItSignsOutFirstAndStillRemovesEverything) {
  QuitWorld w(10);
  w.setOnline(true);
  w.storeRequests(1);
  w.transport->enqueueUnanswered();  // the stored request keeps the drain going
  w.begin(ShutdownReason::examEnded());
  w.rt->advance(5);
  EXPECT_EQ(w.completions.load(), 0);
  w.quit(SystemQuitReason::system);
  w.rt->advance(10);
  EXPECT_EQ(w.completions.load(), 1);
  EXPECT_TRUE(w.completedOnMain.load());
  EXPECT_THAT(w.calls(), ElementsAre("AddProcess", "signOut", "saveSessionLog"));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(w.transport->requests()[i].timeout, 3);
  EXPECT_FALSE(w.sessionFile());  // a running end of exam is not sealed
  EXPECT_EQ(w.remover->removals.load(), 1);
  EXPECT_EQ(w.terminator->terminations.load(), 0);  // the system ends the client, through the completion
  EXPECT_TRUE(w.shutdown->terminationApproved());
  EXPECT_EQ(w.logCount(kQuitWarning), 1);
  EXPECT_EQ(w.logCount("Logget ud (examEnded)"), 1);
  w.transport->cancelAll();
  w.rt->runUntilIdle();
}

TEST(ShutdownSystemQuitTest, EveryQuitGetsItsOwnCompletionAndABeginAfterAQuitIsIgnored) {
  QuitWorld w;
  w.setOnline(false);
  w.quit(SystemQuitReason::system);
  w.quit(SystemQuitReason::system);
  w.rt->advance(10);
  EXPECT_EQ(w.completions.load(), 2);
  EXPECT_EQ(w.logCount(kQuitWarning), 2);
  EXPECT_EQ(w.stops.load(), 1);
  EXPECT_EQ(w.input->drains.load(), 1);
  EXPECT_EQ(w.store->count(), 1u);  // one notice, from the first quit
  w.quit(SystemQuitReason::other);
  w.rt->advance(1);
  EXPECT_EQ(w.completions.load(), 3);
  w.begin(ShutdownReason::examEnded());
  EXPECT_EQ(w.logCount("Afslutning allerede i gang, ignoreres"), 1);
  EXPECT_EQ(w.remover->removals.load(), 0);
}

TEST(ShutdownSystemQuitTest, PendingKeystrokesAreSentInsideTheWindowWhateverTheReasonAndDroppedOutside) {
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the window" : "after the exam");
    QuitWorld w;
    w.setOnline(true);
    if (!inside) w.exam->update(test::makeExam(w.t0 - 3600, w.t0 - 60), test::makeStudent());
    w.input = std::make_shared<test::FakeInputDrain>(InputCounts{12, 3, 1});
    w.quit(SystemQuitReason::other);
    w.rt->advance(10);
    const auto keystrokes = w.bodies("AddKeystroke");
    EXPECT_EQ(keystrokes.size(), inside ? 1u : 0u);
    if (inside) {
      EXPECT_EQ(keystrokes[0]["KeyCount"], 12);
      EXPECT_EQ(keystrokes[0]["PasteCount"], 3);
    }
    EXPECT_EQ(w.logCount("Sidste tastetryk-interval kasseres"), 0);
  }
}

}  // namespace
}  // namespace qv
