#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "outbox/OutboxFolder.h"
#include "outbox/OutboxSessionSupport.h"
#include "outbox/Shutdown.h"
#include "session/ExamStateSnapshot.h"
#include "session/LogSensor.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::FakeTransport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct ShutdownWorld : test::ShutdownWorldBase {
  std::atomic<int> hooks{0};
  std::function<std::string()> heldText;

  void make() override {
    ShutdownServices services = commonServices();
    services.takeHeldLogText = heldText;
    makeShutdown(std::move(services));
    shutdown->setOnBegin([this] {
      EXPECT_TRUE(mainQueue()->isCurrent());
      ++hooks;
    });
  }

  // Lines that matter for the order of the ending, without times and levels.
  std::vector<std::string> endingLines() {
    return linesFrom({"Afslutning", "Sidste log", "Logget ud", "Gemte pakker kunne", "Offline ved"});
  }
};

TEST(ShutdownTest, OnlineWithAnEmptyOutboxEndsAtTenSecondsWithTheFinalLogThenTheSignOut) {
  ShutdownWorld w;
  w.setOnline(true);
  w.begin(ShutdownReason::examEnded());
  EXPECT_EQ(w.stops.load(), 1);
  EXPECT_EQ(w.hooks.load(), 1);
  EXPECT_EQ(w.input->drains.load(), 1);
  w.rt->advance(9.5);
  EXPECT_FALSE(w.terminated());
  EXPECT_FALSE(w.shutdown->terminationApproved());
  w.rt->advance(1);
  EXPECT_TRUE(w.terminated());
  EXPECT_TRUE(w.terminator->onMainQueue.load());
  EXPECT_TRUE(w.shutdown->terminationApproved());
  EXPECT_EQ(w.remover->removals.load(), 1);
  EXPECT_THAT(w.calls(), ElementsAre("saveSessionLog", "signOut"));
  EXPECT_EQ(w.transport->requests()[0].timeout, 10);
  EXPECT_EQ(w.transport->requests()[1].timeout, 10);
  EXPECT_THAT(w.bodies("signOut")[0].dump(), HasSubstr(R"("Action":3)"));
  EXPECT_THAT(w.endingLines(),
              ElementsAre("Afslutning starter (examEnded)", "Sidste log sendes", "Logget ud (examEnded)"));
  EXPECT_THAT(w.recorder.posts(), IsEmpty());
}

TEST(ShutdownTest, OnlineWithABackendThatNeverAnswersEndsAfterSixHundredSecondsWithTheWarning) {
  ShutdownWorld w;
  w.setOnline(true);
  w.storeRequests(1);
  for (int i = 0; i < 3; ++i) w.transport->enqueueUnanswered();
  w.begin(ShutdownReason::examEnded());
  w.rt->advance(600.5);
  EXPECT_EQ(w.logCount("Gemte pakker kunne ikke"), 0);
  EXPECT_THAT(w.calls(), ElementsAre("AddProcess"));
  w.rt->advance(1);
  EXPECT_EQ(w.logCount("Gemte pakker kunne ikke afleveres på 10 min.: lukker"), 1);
  // Each last call waits its 10 seconds and one more, then the shutdown goes on.
  w.rt->advance(21);
  EXPECT_FALSE(w.terminated());
  EXPECT_THAT(w.calls(), ElementsAre("AddProcess", "saveSessionLog", "signOut"));
  w.rt->advance(1);
  EXPECT_TRUE(w.terminated());
  EXPECT_EQ(w.logCount("Logget ud (examEnded)"), 1);
  EXPECT_TRUE(std::filesystem::exists(w.folder));  // the unsent request stays
  w.transport->cancelAll();
  w.rt->runUntilIdle();
}

TEST(ShutdownTest, OfflineEndsOnTheSixteenthOfflineTickCountedOverTheWholeDrain) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> switches;  // (seconds after begin, online)
    double endsAt;
  };
  const std::vector<Case> cases = {
      {"offline throughout", {}, 16},
      // 8 offline ticks, 12 online ones with the outbox not drained, then 8 offline ones more.
      {"on and off", {{8.5, true}, {20.5, false}}, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShutdownWorld w;
    w.storeRequests(1);
    w.transport->enqueueUnanswered();  // keeps the uploader from ever being done
    w.begin(ShutdownReason::examEnded());
    const double start = w.rt->clock().uptime();
    for (const auto& [at, online] : c.switches) {
      w.rt->advance(start + at - w.rt->clock().uptime());
      w.setOnline(online);
    }
    w.rt->advance(start + c.endsAt - 0.5 - w.rt->clock().uptime());
    EXPECT_FALSE(w.terminated());
    w.rt->advance(1);
    EXPECT_TRUE(w.terminated());
    EXPECT_EQ(w.logCount("Offline ved afslutning i 16 sek.: lukker; usendte pakker gemmes til næste login"),
              1);
    EXPECT_THAT(w.calls(), ElementsAre("AddProcess"));  // no final log, no sign-out
    w.transport->cancelAll();
    w.rt->runUntilIdle();
  }
}

TEST(ShutdownTest, WithoutAValidTokenTheLastCallsAreSkippedButTheDataIsStillWiped) {
  ShutdownWorld w;
  w.setOnline(true);
  w.token->setValue("");
  w.begin(ShutdownReason::examEnded());
  w.rt->advance(11);
  EXPECT_TRUE(w.terminated());
  EXPECT_THAT(w.calls(), IsEmpty());
  EXPECT_EQ(w.logCount("Sidste log sendes"), 0);
  EXPECT_EQ(w.remover->removals.load(), 1);
}

TEST(ShutdownTest, ASecondBeginIsIgnoredWithItsLine) {
  ShutdownWorld w;
  w.setOnline(true);
  w.begin(ShutdownReason::examEnded());
  w.begin(ShutdownReason::userQuit());
  EXPECT_EQ(w.logCount("Afslutning allerede i gang, ignoreres"), 1);
  EXPECT_EQ(w.logCount("Afslutning starter"), 1);
  EXPECT_EQ(w.stops.load(), 1);
  EXPECT_EQ(w.input->drains.load(), 1);
  w.rt->advance(11);
  EXPECT_EQ(w.terminator->terminations.load(), 1);
}

TEST(ShutdownTest, TheReasonDecidesTheKeystrokeReportTheStateNoticeAndTheSignOutMethod) {
  struct Case {
    const char* name;
    ShutdownReason reason;
    bool examEnded;  // else in progress
    const char* startLine;
    bool keystrokesSent;
    std::optional<State> notice;
    bool cancelled;
    const char* signOut;
  };
  const std::vector<Case> cases = {
      {"quit during the exam", ShutdownReason::userQuit(), false, "Afslutning starter (userQuit)", true,
       State::cancelledByUser, true, "Logget ud (userChoice)"},
      {"quit after the exam", ShutdownReason::userQuit(), true, "Afslutning starter (examEnded)", false,
       std::nullopt, false, "Logget ud (examEnded)"},
      {"heartbeat", ShutdownReason::heartbeat(4), false, "Afslutning starter (heartbeat(4))", false,
       State::ended, false, "Logget ud (examEnded)"},
      {"exam ended", ShutdownReason::examEnded(), true, "Afslutning starter (examEnded)", false, std::nullopt,
       false, "Logget ud (examEnded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShutdownWorld w;
    w.setOnline(true);
    if (c.examEnded) {
      w.exam->update(test::makeExam(w.t0 - 3600, w.t0 - 60), test::makeStudent());
    } else {
      w.exam->update(test::makeExam(w.t0 - 600, w.t0 + 3600), test::makeStudent());
    }
    w.input = std::make_shared<test::FakeInputDrain>(InputCounts{12, 3, 1});
    w.begin(c.reason);
    EXPECT_EQ(w.logCount(c.startLine), 1);
    const auto keystrokes = w.bodies("AddKeystroke");
    if (c.keystrokesSent) {
      ASSERT_EQ(keystrokes.size(), 1u);
      EXPECT_EQ(keystrokes[0]["KeyCount"], 12);
      EXPECT_EQ(keystrokes[0]["PasteCount"], 3);
      EXPECT_EQ(keystrokes[0]["WindowSeconds"], 1);
      EXPECT_EQ(w.logCount("Sidste tastetryk-interval kasseres"), 0);
    } else {
      EXPECT_THAT(keystrokes, IsEmpty());
      EXPECT_EQ(w.logCount("Sidste tastetryk-interval kasseres (efter prøvens sluttid)"), 1);
    }
    EXPECT_EQ(w.input->drains.load(), 1);
    const auto posts = w.recorder.posts();
    if (c.notice) {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].name, "ExamStateDidChange");
      EXPECT_TRUE(posts[0].onMainQueue);
      EXPECT_EQ(std::any_cast<ExamStateSnapshot>(posts[0].object).examState, *c.notice);
    } else {
      EXPECT_THAT(posts, IsEmpty());
    }
    EXPECT_EQ(w.exam->snapshot().cancelledByUser, c.cancelled);
    w.rt->advance(11);
    EXPECT_EQ(w.logCount(c.signOut), 1);
  }
}

TEST(ShutdownTest, TheFinalLogIsSkippedWhileLogOrClientUploadsAreOff) {
  for (bool logUploadOff : {true, false}) {
    SCOPED_TRACE(logUploadOff ? "log upload off" : "client uploads off");
    ShutdownWorld w;
    w.setOnline(true);
    if (logUploadOff) {
      w.logger->setUploadEnabled(false);
    } else {
      w.store->setUploadDisabled(true);
    }
    w.begin(ShutdownReason::examEnded());
    w.rt->advance(11);
    EXPECT_TRUE(w.terminated());
    EXPECT_THAT(w.calls(), ElementsAre("signOut"));
    EXPECT_EQ(w.logCount("\U0001F427 \U0001F44B Sidste log sendes"), 1);
  }
}

// The session-log upload keeps text that failed in a retryable way for its next run; at the end there is
// no next run, so the final log must carry it.
TEST(ShutdownTest, TheFinalLogCarriesTheTextTheSessionLogUploadStillHeld) {
  ShutdownWorld w;
  w.setOnline(true);
  auto sensor = BaseSensor::make<LogSensor>("LogSensor", SensorTiming{1, 60, std::nullopt, 1},
                                            SensorGate{{State::none}}, w.deps(), SensorMisc{}, w.logger.get(),
                                            w.outbox);
  w.logger->write("held line from before", LogLevel::info);
  w.transport->enqueue(FakeTransport::answer(503, std::string()));
  sensor->start();
  w.rt->advance(1.5);
  ASSERT_EQ(w.bodies("saveSessionLog").size(), 1u);
  sensor->stop();
  w.heldText = [sensor] { return sensor->takeHeldText(); };
  w.begin(ShutdownReason::examEnded());
  w.rt->advance(11);
  const auto logs = w.bodies("saveSessionLog");
  ASSERT_EQ(logs.size(), 2u);
  const std::string data = logs[1]["Data"];
  const auto held = data.find("held line from before");
  const auto last = data.find("Sidste log sendes");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(held, last);
}

TEST(ShutdownTest, TheFinalLogKeepsTheLastFiveMillionCharactersOfHeldAndNewText) {
  ShutdownWorld w;
  w.setOnline(true);
  std::string held;
  for (int i = 0; i < 5'000'000; ++i) held += "\xC3\xA6";  // a two-byte character
  w.heldText = [held] { return held; };
  w.begin(ShutdownReason::examEnded());
  w.rt->advance(11);
  const auto logs = w.bodies("saveSessionLog");
  ASSERT_EQ(logs.size(), 1u);
  const std::string data = logs[0]["Data"];
  std::size_t characters = 0;
  for (unsigned char c : data) characters += (c & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(characters, 5'000'000u);
  EXPECT_EQ(data.substr(0, 2), "\xC3\xA6");
  EXPECT_THAT(data, HasSubstr("Sidste log sendes"));
}

struct LocalDataCase {
  const char* name;
  int unsent;
};

TEST(ShutdownTest, RemoveLocalDataKeepsTheFolderOnlyForUnsentRequests) {
  for (const auto& c : std::vector<LocalDataCase>{{"nothing unsent", 0}, {"unsent requests", 2}}) {
    SCOPED_TRACE(c.name);
    ShutdownWorld w;
    w.make();
    w.storeRequests(c.unsent);
    std::filesystem::create_directories(w.folder);
    for (const char* name : {"run-1.log", "run-2.log", "keep.LOG", "scratch.txt"})
      std::ofstream(w.folder / name) << "x";
    w.defaults->set("some.key", 1);
    w.shutdown->removeLocalData();
    EXPECT_FALSE(w.defaults->object("some.key").has_value());
    if (c.unsent == 0) {
      EXPECT_FALSE(std::filesystem::exists(w.folder));
    } else {
      EXPECT_FALSE(std::filesystem::exists(w.folder / "run-1.log"));
      EXPECT_FALSE(std::filesystem::exists(w.folder / "run-2.log"));
      EXPECT_TRUE(std::filesystem::exists(w.folder / "keep.LOG"));
      EXPECT_TRUE(std::filesystem::exists(w.folder / "scratch.txt"));
      EXPECT_EQ(w.store->count(), 2u);
      EXPECT_EQ(w.logCount("Usendte pakker gemt til næste login; sletter kun logfiler"), 1);
    }
  }
}

struct UnsendableCase {
  const char* name;
  const char* entry;
  std::function<void(ShutdownWorld&, const std::filesystem::path&)> make;
};

// Regular outbox files that cannot be read: they may become readable again, so the 30-day rule decides.
std::vector<UnsendableCase> unreadableFileCases() {
  return {
      {"unreadable file", "locked.qvoff",
       [](ShutdownWorld&, const std::filesystem::path& at) {
         std::ofstream(at) << "not an outbox file";
         ::chmod(at.c_str(), 0);
       }},
      {"sealed on another machine", "foreign.qvoff",
       [](ShutdownWorld& w, const std::filesystem::path& at) {
         OfflineStore::Dependencies deps;
         deps.folder = [f = w.home.root() / "elsewhere"] { return std::optional<std::filesystem::path>(f); };
         deps.makeKey = [] {
           SealingKey key;
           key.fill(3);
           return key;
         };
         deps.logger = w.logger.get();
         deps.token = w.token;
         deps.window = std::make_shared<test::FakeExamWindow>();
         OfflineStore other(std::move(deps));
         URLRequest request;
         request.url = "https://backend.example/mac/api/addProcess";
         request.method = "POST";
         request.body = R"({"Token":")" + std::string(test::kSessionToken) + R"(","TimeStamp":")" +
                        formatUpload(w.t0) + R"(","Data":"f"})";
         ASSERT_TRUE(other.save(request));
         for (const auto& file : std::filesystem::directory_iterator(w.home.root() / "elsewhere"))
           std::filesystem::copy_file(file.path(), at);
       }},
  };
}

TEST(ShutdownTest, AnUnreadableStoredFileKeepsTheFolderUntilItIsThirtyDaysOld) {
  for (const auto& c : unreadableFileCases()) {
    for (const bool old : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (old ? ", 30 days old" : ", young"));
      ShutdownWorld w;
      w.make();
      std::filesystem::create_directories(w.folder);
      std::ofstream(w.folder / "run-1.log") << "x";
      const auto file = w.folder / c.entry;
      c.make(w, file);
      if (old) w.rt->setWallClock(*outbox_folder::creationDate(file) + OfflineStore::kExpirySeconds + 1);
      w.shutdown->removeLocalData();
      EXPECT_EQ(w.logCount("og slettes ved afslutningen"), 0);
      if (old) {
        EXPECT_FALSE(std::filesystem::exists(w.folder));
        EXPECT_EQ(w.logCount("Offline: en gammel fil kunne ikke læses og slettes"), 1);
        continue;
      }
      EXPECT_TRUE(std::filesystem::exists(file));
      EXPECT_FALSE(std::filesystem::exists(w.folder / "run-1.log"));
      EXPECT_EQ(w.store->count(), 1u);
      EXPECT_EQ(w.logCount("Usendte pakker gemt til næste login; sletter kun logfiler"), 1);
    }
  }
}

TEST(ShutdownTest, RemoveLocalDataDeletesOutboxEntriesThatCanNeverBeSentEachWithALine) {
  const std::vector<UnsendableCase> cases = {
      {"link to a student's file", "link.qvoff",
       [](ShutdownWorld& w, const std::filesystem::path& at) {
         std::filesystem::create_symlink(w.home.root() / "notes.txt", at);
       }},
      {"FIFO", "pipe.qvoff",
       [](ShutdownWorld&, const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"folder", "x.qvoff",
       [](ShutdownWorld& w, const std::filesystem::path& at) {
         std::filesystem::create_directories(at / "inner" / "deeper");
         std::ofstream(at / "inner" / "file.qvoff") << "x";
         std::filesystem::create_symlink(w.home.root() / "notes.txt", at / "inner" / "deeper" / "link");
         std::filesystem::create_directory_symlink(w.home.root(), at / "home");
       }},
  };
  for (const auto& c : cases) {
    for (const int unsent : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (unsent ? ", with an unsent request" : ""));
      ShutdownWorld w;
      w.make();
      std::filesystem::create_directories(w.folder);
      w.storeRequests(unsent);
      const auto notes = w.home.root() / "notes.txt";
      std::ofstream(notes) << "the student's notes";
      c.make(w, w.folder / c.entry);
      w.shutdown->removeLocalData();
      std::error_code error;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(w.folder / c.entry, error)));
      EXPECT_EQ(w.logCount(std::string("Offline: ") + c.entry), 1);
      EXPECT_EQ(w.logCount("og slettes ved afslutningen"), 1);
      EXPECT_EQ(std::filesystem::exists(w.folder), unsent > 0);
      if (unsent > 0) {
        EXPECT_EQ(w.store->count(), 1u);
      }
      std::ifstream in(notes);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the student's notes");
      EXPECT_TRUE(std::filesystem::exists(w.home.root()));
    }
  }
}

}  // namespace
}  // namespace qv
