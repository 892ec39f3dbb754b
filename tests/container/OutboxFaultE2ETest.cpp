// A running exam against a backend that fails half of the calls at random and goes away for a stretch:
// the container's sensors, the real HTTPS client and the real outbox on the Linux platform layer (a private
// Xvfb with a window manager, logind on a private bus). Every observation the client announces in its log
// must reach the stand-in exactly once, whatever failed on the way, and the storage folder must be gone
// after the student quits. Real time throughout, with wide ceilings: the machine may be loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ContainerE2EPlatform.h"
#include "ObservationJournal.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "runtime/Clock.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "session/ShutdownReason.h"
#include "support/DesktopWorld.h"
#include "support/Eventually.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

using nlohmann::json;

constexpr double kFaultWait = 60;
constexpr int kRounds = 20;
constexpr int kOutageRound = 6;
constexpr int kOutageMs = 10000;

ClientConfiguration faultConfiguration() {
  ClientConfiguration c = test::shortPollConfiguration();
  c.screenPolltime = 500;
  c.screenForceSendTime = 3;
  return c;
}

class OutboxFaultE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    std::string failure;
    desktop_ = test::DesktopWorld::start(
        {{"jwm", "xlogo", "xclock", "xeyes", "xdotool", "xclip"}, kFaultWait}, &why, &failure);
    ASSERT_TRUE(desktop_ || failure.empty()) << failure;
    if (!desktop_) GTEST_SKIP() << why;
    backend_ = test::StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
  }

  void TearDown() override {
    const auto ledger = container_ ? container_->sensorDependencies().ledger : nullptr;
    if (container_) mainQueue()->sync([&] { container_.reset(); });
    if (probe_) probe_->stopLiveTap();
    if (ledger) ledger->flush();
  }

  void copy(const std::string& text) {
    auto owner = desktop_->xvfb->ownClipboard(home_.root() / "clip", text);
    ASSERT_TRUE(owner);
    clipboardOwner_ = std::move(owner);
  }

  bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

  test::TempHome home_{"qv-outbox-fault-e2e"};
  test::PrivateLog log_{home_.root() / "log"};
  std::unique_ptr<test::DesktopWorld> desktop_;
  std::unique_ptr<test::StandinBackend> backend_;
  std::optional<test::ChildProcess> logo_;
  std::optional<test::ChildProcess> clipboardOwner_;
  std::shared_ptr<InputMonitoringProbe> probe_;
  NotificationCenter center_;
  std::shared_ptr<SensorContainer> container_;
};

TEST_F(OutboxFaultE2ETest, EveryObservationReachesAFlakyBackendExactlyOnceAndNothingStaysOnDisk) {
  ASSERT_TRUE(
      backend_->setState({{"clientConfiguration", json::parse(faultConfiguration().toJson().dump())}}));
  std::string why;
  const SignInResponse answer = test::signInAtBackend(backend_->settings(), &why);
  ASSERT_EQ(answer.result, SignInStatus::ok) << why;
  auto env =
      test::containerEnvironment(test::makeSettings(backend_->settings()), desktop_->platform, log_.get(),
                                 home_.defaults(), test::makeToken(answer.token), &probe_, &center_);
  mainQueue()->sync([&] {
    container_ = SensorContainer::make(env);
    container_->startSensors(answer, std::nullopt);
  });
  const auto& exam = container_->sensorDependencies().exam;
  ASSERT_TRUE(test::eventually([&] { return exam->isCollecting(); }, kFaultWait)) << log_.text();
  ASSERT_TRUE(test::eventually([&] { return probe_->isHelperRunning(); }, kFaultWait)) << log_.text();
  ASSERT_TRUE(desktop_->logind->waitForPropertyReads(4, kFaultWait))
      << "the session watchers never read the session";

  // Every call fails with even odds from here on, the heartbeat and the replays included.
  ASSERT_TRUE(backend_->chaos({{"failRate", 0.5}, {"seed", 20261217}}));
  int typed = 0;
  for (int round = 0; round < kRounds; ++round) {
    copy("udklip " + std::to_string(round));
    ASSERT_EQ(desktop_->xvfb->run({"xdotool", "type", "--delay", "0", "abc"}), 0);
    typed += 3;
    if (round % 4 == 0) {
      // A new windowed program at the front: a process and a front application. Each program is gone
      // for a while before it comes back, so that it is new again.
      static const char* const kPrograms[] = {"xlogo", "xclock", "xeyes"};
      logo_.reset();
      logo_ = desktop_->xvfb->spawn({kPrograms[(round / 4) % 3]});
      ASSERT_TRUE(logo_);
    }
    if (round % 5 == 2) {
      desktop_->logind->setActive(false);
      desktop_->logind->setActive(true);
    }
    if (round == kOutageRound) {
      // The backend goes away for a stretch, then fails at random again.
      ASSERT_TRUE(backend_->chaos({{"failRate", 0.5}, {"downMs", kOutageMs}}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(backend_->chaos(json::object()));
  // Sends under way when the chaos ended are answered or stored by now.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The student quits: the shutdown drains the outbox, sends the last counts, signs out and wipes.
  center_.post(std::string(notification::appShutDown), ShutdownReason::userQuit());
  ASSERT_TRUE(test::eventually([&] { return logged("Logget ud (userChoice)"); }, 4 * kFaultWait))
      << log_.text();
  const auto storage = home_.data() / "Quorvantis";
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(storage); }, kFaultWait))
      << "left in the storage folder after the exam";

  const std::string log = log_.text();
  const auto seen = test::observations(backend_->journal());
  int faults = 0, outage = 0, stored = 0;
  for (const auto& call : test::monitoringCalls()) {
    SCOPED_TRACE(call);
    std::map<std::string, int> accepted;
    std::set<std::string> failed;
    for (const auto& o : seen) {
      if (o.call != call) continue;
      if (o.fault.empty()) {
        ++accepted[o.body];
      } else {
        failed.insert(o.body);
        ++faults;
        outage += o.fault == "down" ? 1 : 0;
      }
    }
    for (const auto& [body, times] : accepted)
      EXPECT_EQ(times, 1) << "delivered more than once: " << body.substr(0, 200);
    for (const auto& body : failed)
      EXPECT_EQ(accepted.count(body), 1u) << "lost after a failure: " << body.substr(0, 200);
    if (call == "api/addkeystroke") {
      std::int64_t keys = 0;
      for (const auto& [body, times] : accepted) keys += json::parse(body).value("KeyCount", std::int64_t{0});
      EXPECT_EQ(keys, typed);
    } else {
      EXPECT_EQ(static_cast<int>(accepted.size()), test::announcedInLog(log, call));
    }
    stored += test::storedInLog(log, call);
    std::cout << call << ": " << accepted.size() << " delivered, " << failed.size() << " failed first\n";
  }
  for (const auto& call :
       {"api/addscreenshot", "api/addclipboard", "api/addprocess", "api/addnotification"}) {
    EXPECT_GE(test::announcedInLog(log, call), 2) << call << ": too few observations to judge";
  }
  // The faults did reach the outbox: a run without them proves nothing.
  EXPECT_GE(faults, 10);
  EXPECT_GE(outage, 1);
  EXPECT_GE(stored, 5);
  EXPECT_EQ(log.find("sendes ikke"), std::string::npos) << "an observation was held back";
}

}  // namespace
}  // namespace qv
