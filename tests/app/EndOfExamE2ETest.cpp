// How the real executable ends, against the stand-in: a quit from the session (SIGTERM and then SIGHUP, as
// at a log-out) while the stand-in holds its uploads open, again and again, with every held observation
// delivered after the restart; and an exam that runs out, whose last log carries the text the backend
// refused before, and whose removal takes only what the installation's marker lists from a folder the
// student keeps other files in. The stand-in's journal is the oracle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ClientE2E.h"
#include "outbox/InstallationRemoval.h"
#include "platform/linux/LogindInhibitor.h"
#include "runtime/Semaphore.h"

namespace qv {
namespace {

using json = nlohmann::json;
using QuitClock = test::E2EClock;
namespace fs = std::filesystem;

constexpr int kQuitRounds = 20;
// How long after SIGTERM the hang-up follows, round by round: systemd sends both at once.
constexpr int kHangUpAfterMs[] = {0, 10, 50, 150};
// No logind here, so the client cannot learn the system's delay: it assumes logind's default, and a quit
// must end within it.
constexpr double kQuitBudgetSeconds = platform::logind::LogindInhibitor::kDefaultMaxDelaySeconds;
// The outbox is replayed 15 seconds after the sensors start and every 30 seconds after that.
constexpr double kReplaySeconds = 180;
constexpr double kWait = 90;
// The exam that runs out: long enough for the first session-log upload (within 10 seconds of the start).
constexpr int kEndingExamSeconds = 30;

// The observations the stand-in holds open: everything the sensors send through the outbox's path.
const std::vector<std::string> kHeldCalls = {"api/addscreenshot", "api/addprocess",   "api/addfrontapp",
                                             "api/addadapter",    "api/addclipboard", "api/addkeystroke"};

// What a crashed or aborted process leaves in its output.
const std::vector<std::string> kCrashTexts = {"terminate called",   "fatal:",  "Sanitizer",  "runtime error:",
                                              "Segmentation fault", "Aborted", "core dumped"};

std::string lowerText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The call of a backend entry, lower-case and without "/mac/" ("api/addscreenshot"); a live call and its
// outbox replay differ only in letter case.
std::string callOf(const json& entry) {
  const std::string path = lowerText(entry.value("path", ""));
  return entry.value("site", "") == "backend" && path.rfind("/mac/", 0) == 0 ? path.substr(5) : "";
}

std::uint64_t seqOf(const json& entry) {
  return entry.value("seq", std::uint64_t{0});
}

json bodyOf(const json& entry) {
  json body = json::parse(entry.value("body", ""), nullptr, false);
  return body.is_object() ? body : json::object();
}

// Checks `done` every quarter of a second: the journal carries pictures, so it is not fetched more often.
bool pollUntil(const std::function<bool()>& done, double seconds) {
  Semaphore never(0);
  const auto until = QuitClock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (QuitClock::now() > until) return false;
    (void)never.wait(0.25);
  }
  return true;
}

// The client configuration of these runs: the sensors start at once, the screen is taken once a run (it
// does not change), the session log goes up.
json quietConfiguration() {
  return {{"includeLogfile", true},        {"threadsDelayedMin", 0},     {"threadsDelayedMax", 1},
          {"heartbeatPulseMin", 5},        {"heartbeatPulseMax", 5},     {"screenPolltime", 1000},
          {"screenChangedPercentMac", 50}, {"screenForceSendTime", 300}, {"adapterPolltime", 1000},
          {"clipboardPolltime", 500},      {"frontAppPolltime", 1000},   {"processPolltime", 1000},
          {"keystrokePolltime", 1}};
}

// How the client ended.
struct ClientExit {
  bool ended = false;  // within the wait
  int code = -1;       // the exit status when it returned from main
  int signal = 0;      // the signal that ended it otherwise
  double seconds = 0;  // from the quit to the end
};

std::string exitText(const ClientExit& exit) {
  if (!exit.ended) return "still running";
  if (exit.signal)
    return "killed by signal " + std::to_string(exit.signal) + " (" + strsignal(exit.signal) + ")";
  return "exit status " + std::to_string(exit.code);
}

// The end of the client's output, for a failure's message: the web engine's start fills its beginning.
std::string lastLines(const std::string& text, std::size_t count = 25) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= count && at > 0; ++n) {
    const std::size_t newline = text.rfind('\n', at - 1);
    if (newline == std::string::npos) return text;
    at = newline;
  }
  return text.substr(at);
}

class EndOfExamE2ETest : public test::ClientE2ETest {
 protected:
  void SetUp() override {
    test::ClientE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The client unpacked into a folder of the student's: the marker lists the installation's files and
    // folders; the rest is the student's, one of them inside a listed folder.
    const fs::path folder = executable().parent_path();
    std::ofstream(folder / std::string(InstallationRemoval::kMarkerFile))
        << "quorvantis\nquorvantis-keys\nquorvantis-login\nlib/\nlib/libqvextra.so\nshare/quorvantis/\nshare/"
           "quorvantis/"
           "LICENSE\n";
    for (const auto& file : installationFiles()) writeFile(folder / file, "installation\n");
    for (const auto& file : studentsFiles()) writeFile(folder / file, "the student's " + file + "\n");
  }

  static std::vector<std::string> installationFiles() {
    return {"lib/libqvextra.so", "share/quorvantis/LICENSE"};
  }
  static std::vector<std::string> studentsFiles() {
    return {"noter.txt", "quorvantis.txt", "rapport/kapitel1.txt", "lib/elevens-egen.txt",
            "share/skabelon.txt"};
  }

  static void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  void holdObservations(bool hold) {
    for (const auto& call : kHeldCalls) {
      // A count of 0 takes the holds back.
      ASSERT_TRUE(
          backend_->script({{"path", "/mac/" + call}, {"count", hold ? 100000 : 0}, {"action", "hold"}}));
    }
  }

  std::uint64_t lastSeq() {
    const json journal = backend_->journal();
    return journal.is_array() && !journal.empty() ? seqOf(journal.back()) : 0;
  }

  // The observations held since `afterSeq`.
  std::vector<json> heldSince(std::uint64_t afterSeq) {
    const json journal = backend_->journal();
    std::vector<json> out;
    for (const auto& call : kHeldCalls) {
      for (json& entry : test::entriesFor(journal, test::Call{call})) {
        if (seqOf(entry) > afterSeq && entry.value("held", false)) out.push_back(std::move(entry));
      }
    }
    return out;
  }

  // Waits until `ready` holds, signing in through the web login when the client shows its setup window
  // (a run that could not resume the exam starts there).
  bool bringUp(const std::function<bool()>& ready, double seconds) {
    bool pressed = false;
    return pollUntil(
               [&] {
                 if (ready()) return true;
                 if (!pressed && window(test::kSetupTitle)) {
                   pressed = true;
                   goToLogin();
                 }
                 return HasFatalFailure();
               },
               seconds) &&
           !HasFatalFailure();
  }

  // Waits for the running client to end and reaps it.
  ClientExit awaitExit(QuitClock::time_point since, double seconds) {
    ClientExit out;
    const pid_t pid = client_->pid();
    out.ended = test::eventuallyReal(
        [&] {
          siginfo_t info{};
          if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
            return false;
          if (info.si_code == CLD_EXITED) {
            out.code = info.si_status;
          } else {
            out.signal = info.si_status;
          }
          return true;
        },
        seconds);
    out.seconds = std::chrono::duration<double>(QuitClock::now() - since).count();
    if (out.ended) {
      (void)client_->wait(5);  // reaps it
    } else {
      client_->stop();
    }
    client_.reset();
    return out;
  }

  static std::string crashTextIn(const std::string& output) {
    for (const auto& text : kCrashTexts) {
      if (output.find(text) != std::string::npos) return text;
    }
    return "";
  }
};

TEST_F(EndOfExamE2ETest, AQuitWithUploadsHeldOpenEndsInTimeWithoutACrashAndTheRestartDeliversThem) {
  ASSERT_TRUE(backend_->setState({{"clientConfiguration", quietConfiguration()}}));
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"}, {"autoSubmitMs", 500}}));
  ASSERT_NO_FATAL_FAILURE(holdObservations(true));

  // Each held observation by its call and body: its replay must bring the same body.
  std::map<std::pair<std::string, std::string>, std::uint64_t> held;
  double slowest = 0;
  int resumed = 0;
  const auto started = QuitClock::now();
  ASSERT_NO_FATAL_FAILURE(startClient());
  for (int round = 1; round <= kQuitRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t from = lastSeq();
    bool signedIn = false;
    ASSERT_TRUE(bringUp(
        [&] {
          for (const json& entry : heldSince(from))
            signedIn = signedIn || callOf(entry) == "api/addscreenshot";
          return signedIn;
        },
        kWait))
        << "no screenshot reached the stand-in; the output:\n"
        << clientOutput();
    if (round > 1 && logText().find("Sessionsfil fundet") != std::string::npos) ++resumed;

    const auto quitAt = QuitClock::now();
    ASSERT_EQ(::kill(client_->pid(), SIGTERM), 0);
    const int hangUpAfterMs = kHangUpAfterMs[round % std::size(kHangUpAfterMs)];
    if (hangUpAfterMs > 0) (void)Semaphore(0).wait(hangUpAfterMs / 1000.0);
    (void)::kill(client_->pid(), SIGHUP);  // a zombie by now at worst: it is not reaped yet
    const ClientExit exit = awaitExit(quitAt, 60);
    const std::string output = clientOutput();
    slowest = std::max(slowest, exit.seconds);
    std::cout << "[ NOTE ] round " << round << ": hang-up after " << hangUpAfterMs << " ms, "
              << exitText(exit) << " after " << exit.seconds << " s\n";
    EXPECT_TRUE(exit.ended && exit.signal == 0 && exit.code == 0) << exitText(exit) << "; the output ends:\n"
                                                                  << lastLines(output);
    EXPECT_LE(exit.seconds, kQuitBudgetSeconds) << "the quit took longer than the system waits";
    EXPECT_EQ(crashTextIn(output), "") << lastLines(output);

    for (const json& entry : heldSince(from))
      held.emplace(std::make_pair(callOf(entry), entry.value("body", "")), seqOf(entry));
    // Its peer is gone: the held calls may end.
    ASSERT_TRUE(backend_->release());
    if (round == kQuitRounds) {
      ASSERT_NO_FATAL_FAILURE(holdObservations(false));
    }
    ASSERT_NO_FATAL_FAILURE(startClient());
  }
  std::cout << "[ NOTE ] " << kQuitRounds << " quits in "
            << std::chrono::duration<double>(QuitClock::now() - started).count() << " s; slowest " << slowest
            << " s; " << resumed << " runs resumed the exam; " << held.size() << " observations held\n";

  // The last run replays the outbox: every held observation arrives once more, and is answered.
  const std::uint64_t restartedAfter = lastSeq();
  std::set<std::pair<std::string, std::string>> missing;
  const bool delivered = bringUp(
      [&] {
        missing.clear();
        for (const auto& [key, seq] : held) missing.insert(key);
        for (const json& entry : backend_->journal()) {
          if (seqOf(entry) > restartedAfter && !entry.value("held", false) && !entry.contains("fault"))
            missing.erase({callOf(entry), entry.value("body", "")});
        }
        return missing.empty();
      },
      kReplaySeconds);
  std::string lost;
  for (const auto& [call, body] : missing) {
    lost += call + " (held as journal entry " + std::to_string(held.at({call, body})) + ", " +
            bodyOf(json{{"body", body}}).value("TimeStamp", "") + ")\n";
  }
  EXPECT_TRUE(delivered) << missing.size() << " of " << held.size()
                         << " held observations never arrived after the restart:\n"
                         << lost << "the log ends:\n"
                         << lastLines(logText(), 60);
}

TEST_F(EndOfExamE2ETest, AtTheExamsEndTheLastLogCarriesTheRefusedTextAndOnlyTheInstallationsFilesGo) {
  ASSERT_TRUE(backend_->setState({{"clientConfiguration", quietConfiguration()}}));
  // The first session-log upload is the last one before the end: the next would come 5 minutes later.
  ASSERT_TRUE(backend_->script({{"path", "/mac/api/saveSessionLog"}, {"count", 1}, {"status", 503}}));
  ASSERT_TRUE(backend_->setLogin({{"signIn", "accept"},
                                  {"autoSubmitMs", 500},
                                  {"examStartsAfterSeconds", 0},
                                  {"examSeconds", kEndingExamSeconds}}));
  test::JournalWatch journal(*backend_);
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_NO_FATAL_FAILURE(goToLogin());
  const auto isLogUpload = [](const json& e) { return callOf(e) == "api/savesessionlog"; };
  const auto refused = journal.waitFor(isLogUpload, kWait);
  ASSERT_TRUE(refused) << "no session-log upload; the output ends:\n" << lastLines(clientOutput());
  const std::string refusedText = bodyOf(*refused).value("Data", "");
  ASSERT_FALSE(refusedText.empty());

  // The exam runs out: the client drains, sends its last log, signs out, cleans up and ends by itself.
  const auto signOut =
      journal.waitFor([](const json& e) { return callOf(e) == "api/signout"; }, kEndingExamSeconds + kWait);
  ASSERT_TRUE(signOut) << "no sign-out; the output ends:\n" << lastLines(clientOutput());
  const ClientExit exit = awaitExit(QuitClock::now(), 60);
  EXPECT_TRUE(exit.ended && exit.signal == 0 && exit.code == 0) << exitText(exit) << "\n"
                                                                << lastLines(clientOutput());
  EXPECT_EQ(crashTextIn(clientOutput()), "") << lastLines(clientOutput());

  journal.poll();
  const std::vector<json> uploads = test::entriesFor(journal.entries(), test::Call{"api/savesessionlog"});
  const auto last = std::find_if(uploads.begin(), uploads.end(), [](const json& e) {
    return bodyOf(e).value("Data", "").find("Sidste log sendes") != std::string::npos;
  });
  ASSERT_NE(last, uploads.end()) << "no last log";
  ASSERT_NE(last, uploads.begin());
  EXPECT_EQ(seqOf(*(last - 1)), seqOf(*refused)) << "the refused upload was not the last before the end";
  const std::string lastText = bodyOf(*last).value("Data", "");
  EXPECT_NE(lastText.find(refusedText), std::string::npos)
      << "the last log lost the refused text; it holds only:\n"
      << lastLines(lastText, 15);
  EXPECT_LT(seqOf(*last), seqOf(*signOut));

  // Only what the marker lists is gone; a listed folder that holds a file of the student's stays.
  const fs::path folder = executable().parent_path();
  for (const std::string gone : {"quorvantis", "quorvantis-keys", "quorvantis-login", "quorvantis.install",
                                 "lib/libqvextra.so", "share/quorvantis/LICENSE", "share/quorvantis"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / gone))) << gone << " is still there";
  }
  for (const auto& file : studentsFiles()) {
    EXPECT_EQ(test::readFile(folder / file), "the student's " + file + "\n")
        << "the student's " << file << " is gone";
  }
  EXPECT_TRUE(fs::is_directory(folder / "lib"));
  EXPECT_FALSE(fs::exists(storageFolder())) << "the storage folder is still there";
}

}  // namespace
}  // namespace qv
