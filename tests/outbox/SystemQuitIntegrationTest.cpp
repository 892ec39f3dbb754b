// The quit from the system with the real parts: logind's announcement through the real session-events
// watcher on a private bus, a real SIGTERM to this process through the signal watcher, logind's delay
// inhibitor, the shutdown's sealed quit over HTTPS to the stand-in backend, and a fresh resume of the
// session file afterwards. Every wait has a wide ceiling: CI machines are shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "core/Settings.h"
#include "core/http/CurlTransport.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxSessionSupport.h"
#include "outbox/SessionResume.h"
#include "outbox/Shutdown.h"
#include "outbox/SystemQuit.h"
#include "platform/linux/LogindInhibitor.h"
#include "platform/linux/LogindSessionEvents.h"
#include "platform/linux/SignalQuitRequests.h"
#include "runtime/Clock.h"
#include "support/Eventually.h"
#include "support/FakeExamWindow.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/StandinExamTest.h"
#include "support/StandinJournal.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr double kQuitCeiling = 60;

bool quitWithinCeiling(const std::function<bool()>& done) {
  return test::eventually(done, kQuitCeiling);
}

class SystemQuitIntegrationTest : public test::StandinExamTest {
 protected:
  SystemQuitIntegrationTest() : StandinExamTest("qv-system-quit", test::kSessionToken) {}

  void SetUp() override {
    logger_->setUploadEnabled(true);
    startStandin(true);
    if (IsSkipped()) return;
    std::string why;
    bus_ = test::PrivateBus::start(&why);
    if (!bus_) GTEST_SKIP() << why;
    logind_ = test::FakeLogind::start(bus_->address(), true, false, &why);
    ASSERT_TRUE(logind_) << why;

    const Date now = wallNow();
    exam_->update(exam(now), std::nullopt);
    network_ = NetworkContext::make(SerialQueue::make("test.network"), monitor_, logger_.get(), &center_);
    monitor_->reportSatisfied(true);
    ASSERT_TRUE(quitWithinCeiling([&] { return network_->isOnline(); }));
  }
  void TearDown() override {
    if (quit_) quit_->cancel();
    StandinExamTest::TearDown();
  }

  static Exam exam(Date now) {
    Exam e;
    e.id = 7;
    e.code = "MAT-A";
    e.timeBegin = now - 600;
    e.timeEnd = now + 3600;
    return e;
  }

  std::filesystem::path folder() const { return home_.data() / "Quorvantis"; }
  bool sessionFile() const { return std::filesystem::exists(folder() / SessionResume::kFileName); }

  // The signed-in client's parts: the outbox, the session to seal, logind's hold (taken), the shutdown,
  // the quit watcher (real signals, logind's announcements) and the container's own session watcher.
  struct Client {
    std::shared_ptr<OfflineStore> store;
    std::shared_ptr<SessionResume> resume;
    std::shared_ptr<platform::logind::LogindInhibitor> inhibitor;
    std::shared_ptr<Shutdown> shutdown;
    std::shared_ptr<platform::logind::LogindSessionEvents> events;
    std::shared_ptr<std::atomic<int>> completions = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<double>> completedAt = std::make_shared<std::atomic<double>>(0);
  };

  void startClient(Client& c) {
    // The exam as the sign-in gives it (an earlier quit wiped what was kept of it).
    exam_->update(exam(wallNow()), std::nullopt);
    c.store = makeStore();
    c.resume = makeResume(c.store);
    SignInResponse signIn;
    signIn.result = SignInStatus::ok;
    signIn.token = test::kSessionToken;
    signIn.exam = exam(wallNow());
    signIn.hasExam = true;
    c.resume->setCurrent(signIn);

    c.inhibitor = std::make_shared<platform::logind::LogindInhibitor>(
        platform::logind::LogindInhibitor::Options{bus_->address(), kQuitCeiling});
    ASSERT_TRUE(c.inhibitor->hold());  // signed in
    ASSERT_EQ(logind_->heldInhibitors().size(), 1u);

    ShutdownServices services;
    services.store = c.store;
    services.remover = std::make_shared<test::FakeRemover>();
    services.terminator = std::make_shared<test::FakeTerminator>();
    services.storageFolder = [f = folder()] { return std::optional<std::filesystem::path>(f); };
    services.defaults = home_.defaults();
    services.saveSession = [resume = c.resume](Date closedAt, std::optional<Date> examEnd) {
      return resume->save(closedAt, examEnd);
    };
    services.deleteSessionFile = [resume = c.resume] { resume->remove(); };
    services.inhibitor = c.inhibitor;
    services.logger = logger_.get();
    services.center = &center_;
    c.shutdown = Shutdown::make(
        SensorDependencies{clock_, http_, exam_, nullptr, network_, token_, nullptr, ledger_,
                           test::makeSettings(backend_->settings())},
        [] {}, std::move(services));

    platform::logind::LogindSessionEvents::Options busOptions;
    busOptions.systemBusAddress = bus_->address();
    busOptions.sessionBusAddress = bus_->address();
    busOptions.callTimeoutSeconds = kQuitCeiling;
    quit_ = std::make_unique<SystemQuit>(SystemQuit::Dependencies{
        std::make_shared<platform::signals::SignalQuitRequests>(),
        std::make_shared<platform::logind::LogindSessionEvents>(busOptions), logger_.get()});
    quit_->start(mainQueue(), [shutdown = c.shutdown, completions = c.completions,
                               completedAt = c.completedAt](SystemQuitReason reason, double receivedAt) {
      shutdown->systemQuit(
          reason,
          [completions, completedAt] {
            completedAt->store(uptimeNow());
            ++*completions;
          },
          receivedAt);
    });
    // The container hands the session's events to the shutdown through a watcher of its own.
    c.events = std::make_shared<platform::logind::LogindSessionEvents>(busOptions);
    c.events->start(SerialQueue::make("test.events"),
                    [shutdown = c.shutdown](platform::SessionEvent event) { shutdown->sessionEvent(event); });
    // Each watcher reads the session's two flags last, once every match is in place.
    ASSERT_TRUE(logind_->waitForPropertyReads(4, kQuitCeiling));
  }

  std::shared_ptr<OfflineStore> makeStore() {
    return test::makeOfflineStore(folder(), 5, logger_.get(), token_);
  }

  std::shared_ptr<SessionResume> makeResume(std::shared_ptr<OfflineStore> store) {
    return std::make_shared<SessionResume>(
        SessionResume::Dependencies{[f = folder()] { return std::optional<std::filesystem::path>(f); },
                                    std::move(store), logger_.get(), token_});
  }

  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::FakeLogind> logind_;
  std::shared_ptr<test::FakePathMonitor> monitor_ = std::make_shared<test::FakePathMonitor>();
  NotificationCenter center_;
  std::shared_ptr<NetworkContext> network_;
  std::unique_ptr<SystemQuit> quit_;
};

TEST_F(SystemQuitIntegrationTest,
       TheHoldIsFreeForASleepAndAnAnnouncedPowerOffSealsTheSessionBeforeTheSigtermAndResumes) {
  Client c;
  ASSERT_NO_FATAL_FAILURE(startClient(c));

  // A suspend does not wait for the client: the hold is given back, and taken again at the wake.
  logind_->prepareForSleep(true);
  ASSERT_TRUE(quitWithinCeiling([&] { return logind_->heldInhibitors().empty(); }));
  logind_->prepareForSleep(false);
  ASSERT_TRUE(quitWithinCeiling([&] { return logind_->heldInhibitors().size() == 1; }));

  // Nor does the power-off: the session is sealed and the hold given back before the SIGTERM comes.
  logind_->prepareForShutdown(true);
  ASSERT_TRUE(quitWithinCeiling([&] { return sessionFile() && logind_->heldInhibitors().empty(); }));
  ASSERT_TRUE(quitWithinCeiling(
      [&] { return logger_.text().find("macOS melder log ud / genstart / sluk") != std::string::npos; }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(quitWithinCeiling([&] { return c.completions->load() == 1; }));

  EXPECT_TRUE(sessionFile());
  EXPECT_EQ(c.store->count(), 0u);  // the notice was delivered, so its outbox copy is gone
  EXPECT_THAT(logind_->heldInhibitors(), IsEmpty());
  const auto journal = backend_->journal();
  EXPECT_THAT(test::pathsIn(journal),
              ::testing::ElementsAre("/mac/api/addnotification", "/mac/api/saveSessionLog"));
  const auto notices = test::entriesFor(journal, "/mac/api/addnotification");
  const std::string notice = notices.empty() ? "" : notices.back().value("body", "");
  EXPECT_THAT(notice, HasSubstr(R"("Message":"MacOS logges ud / genstartes / slukkes")"));
  EXPECT_THAT(notice, HasSubstr(R"("Type":3)"));
  const auto log = logger_.text();
  EXPECT_THAT(log, HasSubstr("årsag 'SIGTERM', log ud/sluk meldt: true → system"));
  EXPECT_THAT(log, HasSubstr("Besked om lukning sendt til tilsynet"));
  EXPECT_THAT(log, HasSubstr("Sessionen er gemt krypteret"));
  EXPECT_TRUE(c.shutdown->terminationApproved());
  c.events->cancel();

  // The next start, on the same home, within the 180 seconds.
  auto next = makeResume(makeStore());
  const auto taken = next->take(wallNow());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->signIn.token, test::kSessionToken);
  EXPECT_FALSE(sessionFile());
}

// A power-off called off: the hold is taken again, the sealed session goes, and a SIGTERM after it is a
// plain quit, as it would have been before the announcement.
TEST_F(SystemQuitIntegrationTest, APowerOffCalledOffTakesTheHoldAgainAndTheExamGoesOnAsBefore) {
  Client c;
  ASSERT_NO_FATAL_FAILURE(startClient(c));
  logind_->prepareForShutdown(true);
  ASSERT_TRUE(quitWithinCeiling([&] { return sessionFile() && logind_->heldInhibitors().empty(); }));
  logind_->prepareForShutdown(false);
  ASSERT_TRUE(quitWithinCeiling([&] { return !sessionFile() && logind_->heldInhibitors().size() == 1; }));
  ASSERT_TRUE(quitWithinCeiling([&] {
    return logger_.text().find("macOS har aflyst genstart / sluk: prøven fortsætter") != std::string::npos;
  }));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(quitWithinCeiling([&] { return c.completions->load() == 1; }));
  EXPECT_FALSE(sessionFile());
  EXPECT_THAT(logind_->heldInhibitors(), IsEmpty());
  EXPECT_THAT(
      test::pathsIn(backend_->journal()),
      ::testing::ElementsAre("/mac/api/addnotification", "/mac/api/signOut", "/mac/api/saveSessionLog"));
  EXPECT_THAT(logger_.text(), HasSubstr("årsag 'SIGTERM', log ud/sluk meldt: false → other"));
  c.events->cancel();
}

// A backend that takes 2.5 s for every answer: after a lone SIGTERM (which first waits for a hang-up) and
// after a SIGHUP, the final log is still waited for, so a quit takes at least two answers' time.
TEST_F(SystemQuitIntegrationTest, WithASlowBackendTheFinalLogIsWaitedForAfterASigtermOrASighup) {
  constexpr int kAnswerMs = 2500;
  struct Case {
    int signal;
    const char* firstCall;
  };
  for (const auto& k : {Case{SIGTERM, "/mac/api/signOut"}, Case{SIGHUP, "/mac/api/addnotification"}}) {
    SCOPED_TRACE(k.signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    ASSERT_TRUE(backend_->reset());
    for (const char* path : {k.firstCall, "/mac/api/saveSessionLog"}) {
      ASSERT_TRUE(backend_->script({{"path", path}, {"count", 1}, {"delayMs", kAnswerMs}}));
    }
    Client c;
    ASSERT_NO_FATAL_FAILURE(startClient(c));
    const double sent = uptimeNow();
    ASSERT_EQ(::kill(::getpid(), k.signal), 0);
    ASSERT_TRUE(quitWithinCeiling([&] { return c.completions->load() == 1; }));
    // Load only makes it later; an end before both answers means the final log was given up on.
    EXPECT_GE(c.completedAt->load() - sent, 2 * kAnswerMs / 1000.0);
    EXPECT_THAT(test::pathsIn(backend_->journal()),
                ::testing::ElementsAre(k.firstCall, "/mac/api/saveSessionLog"));
    EXPECT_THAT(logger_.text(), ::testing::Not(HasSubstr("sendes ikke: systemets frist")));
    c.events->cancel();
    quit_->cancel();
    quit_.reset();
    EXPECT_THAT(logind_->heldInhibitors(), IsEmpty());
  }
}

}  // namespace
}  // namespace qv
