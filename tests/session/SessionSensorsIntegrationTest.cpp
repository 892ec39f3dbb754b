// The heartbeat and exam-information sensors on the production runtime, over HTTPS against the stand-in
// backend. Their spacing is made short through the sensors' timing and tuning values; every wait has a
// wide ceiling, because CI machines are shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/Settings.h"
#include "core/http/CurlTransport.h"
#include "runtime/Clock.h"
#include "runtime/Semaphore.h"
#include "session/ExamExtensionSensor.h"
#include "session/HeartbeatSensor.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "session/ShutdownReason.h"
#include "support/Eventually.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::StandinBackend;

constexpr double kSpacing = 0.5;  // seconds between two calls of one sensor
constexpr double kCeiling = 60;   // the longest any step may take before the test fails

bool eventually(const std::function<bool()>& done) {
  return test::eventually(done, kCeiling);
}

class SessionSensorsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;

    defaults_ = home_.suite();
    defaults_->wipe();
    clock_ = std::make_shared<MasterClock>(defaults_, logger_.get());
    exam_ = std::make_shared<ExamContext>(clock_, defaults_, logger_.get());
    // As at a sign-in: the stand-in's exam began ten minutes ago and runs for two more hours.
    const Date now = clock_->now();
    exam_->update(test::makeExam(now - 600, now + 7200), std::nullopt);
    exam_->markVerified();
    http_ = std::make_shared<HTTPClient>(clock_, CurlTransport::make(curl_, {.caFile = backend_->caFile()}),
                                         token_, logger_.get(), outbox_,
                                         test::makeSettings(backend_->settings()));
  }
  void TearDown() override {
    for (auto& sensor : sensors_) sensor->stop();
    curl_->shutdown();
    ledger_->flush();
  }

  SensorDependencies deps() const {
    return SensorDependencies{clock_,  http_,   exam_,
                              nullptr, nullptr, token_,
                              tally_,  ledger_, test::makeSettings(backend_->settings())};
  }
  SensorMisc shortSpacing() const {
    SensorMisc misc;
    misc.heartbeatRange = SecondsRange{kSpacing, kSpacing};
    return misc;
  }
  std::size_t calls(const std::string& path) { return backend_->countFor(path); }

  test::TempHome home_{"qv-session-sensors"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<StandinBackend> backend_;
  std::shared_ptr<DefaultsSuite> defaults_;
  std::shared_ptr<MasterClock> clock_;
  std::shared_ptr<ExamContext> exam_;
  std::shared_ptr<SensorTally> tally_ = std::make_shared<SensorTally>();
  std::shared_ptr<LastActivityLedger> ledger_ =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"), home_.defaults());
  std::shared_ptr<test::FakeOutboxSink> outbox_ = std::make_shared<test::FakeOutboxSink>();
  std::shared_ptr<Token> token_ = qv::test::makeToken(test::kSessionToken);
  // Shut down before the test's log goes: late answers run their completions, which log, there.
  std::shared_ptr<CurlRuntime> curl_ = CurlRuntime::make();
  std::shared_ptr<HTTPClient> http_;
  NotificationCenter center_;
  test::PostRecorder recorder_{center_};
  std::vector<std::shared_ptr<BaseSensor>> sensors_;
};

TEST_F(SessionSensorsIntegrationTest, HeartbeatAndExamInformationOnTheirScheduleUntilTheVerdictEndsTheExam) {
  ASSERT_TRUE(backend_->setState({{"disableClientUpload", true}}));
  const double started = uptimeNow();
  sensors_.push_back(BaseSensor::make<HeartbeatSensor>(
      "HeartbeatSensor", SensorTiming{0, 0.1, std::nullopt, 0.02},
      SensorGate{{State::waiting, State::inProgress}}, deps(), shortSpacing(), logger_.get(), &center_));
  sensors_.push_back(
      BaseSensor::make<ExamExtensionSensor>("ExamExtensionSensor", SensorTiming{0, 0.1, std::nullopt, 0.02},
                                            SensorGate{{State::waiting, State::inProgress, State::ended}},
                                            deps(), shortSpacing(), logger_.get(), &center_, outbox_));
  for (auto& sensor : sensors_) sensor->start();

  ASSERT_TRUE(eventually([&] {
    return calls("/mac/api/heartBeat") >= 3 && calls("/mac/api/getExamInformation") >= 3;
  })) << "heartbeats: "
      << calls("/mac/api/heartBeat");
  // Never more often than the spacing allows, however fast the answers come.
  const double elapsed = uptimeNow() - started;
  const auto most = static_cast<std::size_t>(elapsed / kSpacing) + 1;
  EXPECT_LE(calls("/mac/api/heartBeat"), most);
  EXPECT_LE(calls("/mac/api/getExamInformation"), most);

  // The exam information arrived: the stand-in's exam is stored and its upload switch set.
  EXPECT_EQ(exam_->snapshot().code, "EX-1");
  EXPECT_TRUE(outbox_->uploadDisabled);

  // The backend's verdict ends the exam.
  ASSERT_TRUE(backend_->setState({{"heartbeatResult", 4}}));
  ASSERT_TRUE(eventually([&] {
    const auto names = recorder_.names();
    return std::find(names.begin(), names.end(), "AppInitiatedShutDown") != names.end();
  }));
  const auto afterVerdict = calls("/mac/api/heartBeat");
  std::optional<ShutdownReason> reason;
  int shutdowns = 0;
  for (const auto& post : recorder_.posts()) {
    if (post.name != "AppInitiatedShutDown") continue;
    ++shutdowns;
    EXPECT_TRUE(post.onMainQueue);
    if (const auto* r = std::any_cast<ShutdownReason>(&post.object)) reason = *r;
  }
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(reason, ShutdownReason::heartbeat(4));

  // Several spacings later the heartbeats have stopped while the exam information goes on.
  const auto infoAtVerdict = calls("/mac/api/getExamInformation");
  ASSERT_TRUE(eventually([&] { return calls("/mac/api/getExamInformation") >= infoAtVerdict + 3; }));
  EXPECT_EQ(calls("/mac/api/heartBeat"), afterVerdict);
  logger_->flush();
  EXPECT_NE(logger_.text().find("Heartbeat Result 4: gennemtvinger lukning af klienten"), std::string::npos);
}

}  // namespace
}  // namespace qv
