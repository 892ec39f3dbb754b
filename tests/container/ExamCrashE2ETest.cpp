// The client killed with SIGKILL at random moments of a collecting exam and started again over the same
// storage folder, against a backend that fails half of the monitoring calls: the container runs headless
// in the exam driver (a process of its own) on a private Xvfb with logind on a private bus. No observation
// the outbox reported stored may be lost (one replayed just before a kill may arrive twice), every outbox
// file left by a kill must open and be named for what it holds, and after the last run, which ends with the
// student's quit, the storage folder must be gone. Real time, with wide ceilings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ContainerE2EPlatform.h"
#include "ObservationJournal.h"
#include "outbox/OutboxFileFormat.h"
#include "runtime/ThisExecutable.h"
#include "runtime/UniqueFd.h"
#include "support/DesktopWorld.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kWait = 60;
constexpr int kKills = 12;
constexpr double kLongestRun = 18;  // seconds of collecting before a kill, at most

ClientConfiguration busyConfiguration() {
  ClientConfiguration c = ClientConfiguration::defaults();
  c.threadsDelayedMin = 0;
  c.threadsDelayedMax = 1;
  c.heartbeatPulseMin = 5;
  c.heartbeatPulseMax = 5;
  c.screenPolltime = 500;
  c.screenForceSendTime = 2;
  c.adapterPolltime = 1000;
  c.clipboardPolltime = 100;
  c.frontAppPolltime = 500;
  c.processPolltime = 500;
  c.keystrokePolltime = 0;  // no keystroke helper: nothing to type into
  return c;
}

fs::path driverProgram() {
  return thisExecutableFolder().value_or(fs::path()) / "container-exam-driver";
}

// One run of the driver: its journal entries are those with a sequence number in (after, upTo].
struct DriverRun {
  std::uint64_t after = 0;
  std::uint64_t upTo = 0;
  std::string log;
};

std::uint64_t lastSeq(const json& journal) {
  return journal.empty() ? 0 : journal.back().value("seq", std::uint64_t{0});
}

std::string runLog(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".log" && name != "quorvantis-scratch.log")
      return test::readFile(entry.path());
  }
  return {};
}

class ExamCrashE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fs::exists(driverProgram())) GTEST_SKIP() << "container-exam-driver not built";
    std::string failure;
    desktop_ = test::DesktopWorld::start({{"jwm", "xclip"}}, &why, &failure);
    ASSERT_TRUE(desktop_ || failure.empty()) << failure;
    if (!desktop_) GTEST_SKIP() << why;
    backend_ = test::StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    key_ = OfflineStore::machineKey(backend_->settings(), desktop_->platform.hardwareIdentifier)();
  }

  // Starts the driver with its log in `logFolder` and waits until its exam collects.
  void startDriver(const fs::path& logFolder) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_ = UniqueFd(fds[0]);
    UniqueFd write(fds[1]);
    driver_ = test::ChildProcess::spawn(
        {driverProgram().string(), "--base-url", backend_->baseUrl(), "--ca", backend_->caFile().string(),
         "--bus", desktop_->bus->address(), "--log-folder", logFolder.string()},
        desktop_->xvfb->display(), write.get());
    ASSERT_TRUE(driver_);
    ASSERT_TRUE(driverSays("collecting", kWait)) << runLog(logFolder);
  }

  // Whether the driver writes the line `expected` on its standard output (among the client's own traces)
  // within `seconds`.
  bool driverSays(const std::string& expected, double seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(out_.get(), &c, 1) != 1) return false;
      if (c != '\n') {
        line += c;
      } else if (line == expected) {
        return true;
      } else {
        line.clear();
      }
    }
    return false;
  }

  // The student's clipboard keeps changing: a steady stream of observations besides the screenshots.
  void busyFor(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      clipboardOwner_ =
          desktop_->xvfb->ownClipboard(home_.root() / "clip", "udklip " + std::to_string(++copies_));
      ASSERT_TRUE(clipboardOwner_);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  }

  // What a kill left in the storage folder: the names of the outbox files, each checked to open and to be
  // named for what it holds. Other files (a write's hidden temporary) are listed in `others`.
  std::set<std::string> inspectOutbox(std::vector<std::string>* others) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_.data() / "Quorvantis", ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".log") continue;  // the process log's files
      if (entry.path().extension() != ".qvoff") {
        others->push_back(name);
        continue;
      }
      names.insert(name);
      const auto stored = outbox_format::open(key_, test::readFile(entry.path()));
      EXPECT_TRUE(stored) << name << " does not open";
      if (stored) {
        EXPECT_EQ(outbox_format::fileName(stored->endpoint, stored->body), name);
      }
    }
    return names;
  }

  test::TempHome home_{"qv-exam-crash-e2e"};
  std::unique_ptr<test::DesktopWorld> desktop_;
  std::unique_ptr<test::StandinBackend> backend_;
  std::optional<test::ChildProcess> driver_;
  std::optional<test::ChildProcess> clipboardOwner_;
  UniqueFd out_;
  SealingKey key_{};
  int copies_ = 0;
};

TEST_F(ExamCrashE2ETest, KillsAtRandomMomentsLoseNothingTheOutboxReportedStored) {
  ASSERT_TRUE(
      backend_->setState({{"clientConfiguration", json::parse(busyConfiguration().toJson().dump())}}));
  ASSERT_TRUE(backend_->chaos({{"failRate", 0.5}, {"seed", 4242}, {"paths", {"api/add"}}}));
  const unsigned seed = std::random_device{}();
  std::cout << "kill moments drawn with seed " << seed << "\n";
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(0.2, kLongestRun);

  std::vector<DriverRun> runs;
  std::set<std::string> onDisk;  // every outbox file a kill left
  std::vector<std::string> leftovers;
  std::uint64_t after = 0;
  for (int kill = 0; kill <= kKills; ++kill) {
    SCOPED_TRACE("run " + std::to_string(kill));
    const fs::path logFolder = home_.root() / ("run-" + std::to_string(kill));
    startDriver(logFolder);
    if (HasFatalFailure()) return;
    if (kill < kKills) {
      busyFor(moment(random));
      ASSERT_EQ(::kill(driver_->pid(), SIGKILL), 0);
      EXPECT_FALSE(driver_->wait(kWait)) << "the driver ended by itself";
      const auto found = inspectOutbox(&leftovers);
      onDisk.insert(found.begin(), found.end());
    } else {
      // The last run: failures for a while, then none; the student quits and the outbox drains.
      busyFor(5);
      ASSERT_TRUE(backend_->chaos(json::object()));
      busyFor(3);
      ASSERT_EQ(::kill(driver_->pid(), SIGTERM), 0);
      EXPECT_TRUE(driverSays("ended", 4 * kWait)) << runLog(logFolder);
      EXPECT_EQ(driver_->wait(kWait), 0);
    }
    const std::uint64_t upTo = lastSeq(backend_->journal());
    runs.push_back({after, upTo, runLog(logFolder)});
    after = upTo;
  }
  EXPECT_FALSE(fs::exists(home_.data() / "Quorvantis")) << "left in the storage folder after the exam";
  std::cout << onDisk.size() << " outbox files seen after kills; other files left by kills:";
  for (const auto& name : leftovers) std::cout << " " << name;
  std::cout << "\n";

  const auto seen = test::observations(backend_->journal());
  auto runOf = [&](std::uint64_t seq) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (seq > runs[r].after && seq <= runs[r].upTo) return r;
    }
    return runs.size();
  };
  struct Fate {
    std::string call;
    std::size_t firstRun = 0;
    bool firstFailed = false;
    std::map<std::size_t, int> acceptedInRun;
  };
  std::map<std::string, Fate> fates;  // by body
  for (const auto& o : seen) {
    auto [it, fresh] = fates.try_emplace(o.body);
    Fate& fate = it->second;
    if (fresh) {
      fate.call = o.call;
      fate.firstRun = runOf(o.seq);
      fate.firstFailed = !o.fault.empty();
    }
    if (o.fault.empty()) ++fate.acceptedInRun[runOf(o.seq)];
  }

  // Every file a kill left reached the backend later.
  std::set<std::string> delivered;
  for (const auto& [body, fate] : fates) {
    if (fate.acceptedInRun.empty()) continue;
    const auto canonical = OfflineStore::canonicalEndpoint(fate.call.substr(4));
    delivered.insert(outbox_format::fileName(*canonical, body));
  }
  for (const auto& name : onDisk)
    EXPECT_EQ(delivered.count(name), 1u) << "stored before a kill, never delivered: " << name;

  int stored = 0, twice = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const bool last = r + 1 == runs.size();
    for (const auto& call : test::monitoringCalls()) {
      SCOPED_TRACE("run " + std::to_string(r) + ", " + call);
      // A request that failed on its first send is stored at once; a file written is announced in the log
      // (unless the kill came first) and must reach the backend. The last run ends in order: all of them.
      int firstFailedDelivered = 0, firstFailedLost = 0;
      for (const auto& [body, fate] : fates) {
        if (fate.call != call || fate.firstRun != r || !fate.firstFailed) continue;
        (fate.acceptedInRun.empty() ? firstFailedLost : firstFailedDelivered) += 1;
      }
      const int announced = test::storedInLog(runs[r].log, call);
      stored += announced;
      if (last) {
        EXPECT_EQ(announced, firstFailedDelivered);
        EXPECT_EQ(firstFailedLost, 0);
      } else {
        EXPECT_LE(announced, firstFailedDelivered) << "a stored observation was lost";
      }
    }
  }
  for (const auto& [body, fate] : fates) {
    for (const auto& [run, times] : fate.acceptedInRun) {
      // A replay answered just before a kill is sent again by the next run; within one run never.
      EXPECT_EQ(times, 1) << fate.call << " delivered twice in run " << run;
    }
    twice += fate.acceptedInRun.size() > 1 ? 1 : 0;
  }
  std::cout << fates.size() << " observations, " << stored << " stores announced, " << twice
            << " delivered in two runs\n";
  // Without stores and files left by kills the run proves nothing.
  EXPECT_GE(stored, 10);
  EXPECT_GE(onDisk.size(), 3u);
}

}  // namespace
}  // namespace qv
