// The user-switch sensor on the real session-events watcher, a fake logind on a private dbus-daemon
// and the real HTTPS path to the stand-in backend, whose journal shows what was sent.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/MasterClock.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "monitoring/UserSwitchSensor.h"
#include "platform/linux/LogindSessionEvents.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/Semaphore.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeLogind.h"
#include "support/FakeOutboxSink.h"
#include "support/PrivateBus.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/StandinExamTest.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using State = ExamContext::State;

constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Wide: the machine running the tests is shared and may be loaded.
constexpr double kSwitchWait = 30;

bool switchedWithin(const std::function<bool()>& done) {
  return test::eventually(done, kSwitchWait);
}

class UserSwitchIntegrationTest : public test::StandinExamTest {
 protected:
  UserSwitchIntegrationTest() : StandinExamTest("qv-home", kToken) {}

  void SetUp() override {
    std::string why;
    bus_ = test::PrivateBus::start(&why);
    if (!bus_) GTEST_SKIP() << why;
    startStandin();
    if (IsSkipped()) return;
    logind_ = test::FakeLogind::start(bus_->address(), true, false, &why);
    ASSERT_TRUE(logind_) << why;

    // Every watcher listens on the private bus.
    makeEvents_ = [address = bus_->address()] {
      return std::make_shared<platform::logind::LogindSessionEvents>(
          platform::logind::LogindSessionEvents::Options{address, address, 10});
    };

    const Date now = clock_->now();
    exam_->update(test::makeExam(now - 60, now + 3600), test::makeStudent());
    exam_->markVerified();
  }

  void TearDown() override {
    if (sensor_) sensor_->stop();
    StandinExamTest::TearDown();
  }

  void startSensor() {
    sensor_ = BaseSensor::make<UserSwitchSensor>(
        "UserSwitchSensor", SensorTiming{0, 60, std::nullopt, 1},
        SensorGate{{State::waiting, State::inProgress}},
        SensorDependencies{clock_, http_, exam_, nullptr, nullptr, token_, tally_, ledger_,
                           test::makeSettings(backend_->settings())},
        SensorMisc{}, makeEvents_, mainQueue(), logger_.get());
    sensor_->start();
  }

  std::vector<nlohmann::json> notifications() { return backend_->bodiesFor("/mac/api/addnotification"); }

  std::unique_ptr<test::PrivateBus> bus_;
  std::unique_ptr<test::FakeLogind> logind_;
  platform::SessionEventsFactory makeEvents_;
  std::shared_ptr<UserSwitchSensor> sensor_;
};

TEST_F(UserSwitchIntegrationTest, SwitchingTheSessionAwayAndBackReachesTheBackendAsTwoNotices) {
  startSensor();
  ASSERT_TRUE(logind_->waitForPropertyReads(2, kSwitchWait)) << "the watcher never read the session";

  logind_->setActive(false);
  ASSERT_TRUE(switchedWithin([&] { return notifications().size() == 1; }));
  logind_->setActive(true);
  ASSERT_TRUE(switchedWithin([&] { return notifications().size() == 2; }));

  const auto sent = notifications();
  EXPECT_EQ(sent[0]["Token"], kToken);
  EXPECT_EQ(sent[0]["Type"], 3);
  EXPECT_EQ(sent[1]["Type"], 4);
  std::smatch away, back;
  const std::string awayText = sent[0]["Message"].get<std::string>();
  const std::string backText = sent[1]["Message"].get<std::string>();
  ASSERT_TRUE(std::regex_match(
      awayText, away,
      std::regex("Mac-brugerskift registreret – monitorering afbrudt kl. ([0-9]{2}:[0-9]{2}:[0-9]{2})")))
      << awayText;
  ASSERT_TRUE(std::regex_match(backText, back,
                               std::regex("Tilbage på overvåget Mac-bruger – monitorering genoptaget kl. "
                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} \\(afbrudt kl. ([0-9:]{8}), væk i "
                                          "[0-9]+ sek\\)")))
      << backText;
  EXPECT_EQ(away[1], back[1]);
}

TEST_F(UserSwitchIntegrationTest, SleepAndWakeFromLogindReachTheSensorAndTheExamContext) {
  startSensor();
  // What the container's wake observer does with the same service.
  auto wakes = makeEvents_();
  wakes->start(mainQueue(), [exam = exam_](platform::SessionEvent event) {
    if (event == platform::SessionEvent::didWake) exam->markWake();
  });
  ASSERT_TRUE(logind_->waitForPropertyReads(4, kSwitchWait)) << "the watchers never read the session";
  ASSERT_FALSE(exam_->isAwaitingPostWakeConfirmation());

  logind_->prepareForSleep(true);
  logind_->prepareForSleep(false);
  EXPECT_TRUE(switchedWithin([&] { return exam_->isAwaitingPostWakeConfirmation(); }));
  EXPECT_TRUE(switchedWithin([&] { return logger_.text().find("Mac'en går i dvale") != std::string::npos; }));
  wakes->cancel();
  EXPECT_TRUE(notifications().empty());
}

}  // namespace
}  // namespace qv
