// Keystroke counting end to end: the keystroke sensor with the real probe, which starts the keystroke
// helper found beside this test program under a private Xvfb, and the real HTTPS path to the stand-in
// backend, whose journal shows what was sent.
#include <gtest/gtest.h>

#include <numeric>

#include "core/MasterClock.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeSensor.h"
#include "platform/linux/SubprocessLauncher.h"
#include "runtime/DefaultsSuite.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeOutboxSink.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

using State = ExamContext::State;

constexpr const char* kKeysToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// Wide: the machine running the tests is shared and may be loaded.
constexpr double kCountingWait = 60;

class KeystrokeIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = test::XvfbServer::start(&why);
    if (!xvfb_) GTEST_SKIP() << why;
    if (test::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool not found";
    backend_ = test::StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    display_.emplace("DISPLAY", xvfb_->display());

    defaults_ = DefaultsSuite::make("quorvantis");
    defaults_->wipe();
    clock_ = std::make_shared<MasterClock>(defaults_);
    exam_ = std::make_shared<ExamContext>(clock_, defaults_, logger_.get());
    const Date now = clock_->now();
    exam_->update(test::makeExam(now - 60, now + 3600), test::makeStudent());
    exam_->markVerified();
    http_ = std::make_shared<HTTPClient>(clock_, CurlTransport::make(curl_, {.caFile = backend_->caFile()}),
                                         token_, logger_.get(), std::make_shared<test::FakeOutboxSink>(),
                                         test::makeSettings(backend_->settings()));
    KeystrokeHelperClient::Options options;
    options.logger = logger_.get();
    options.launcher = std::make_shared<platform::proc::SubprocessLauncher>();
    probe_ = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(options), logger_.get());
  }

  void TearDown() override {
    if (sensor_) sensor_->stop();
    curl_->shutdown();
    ledger_->flush();
  }

  std::vector<nlohmann::json> keystrokes() { return backend_->bodiesFor("/mac/api/AddKeystroke"); }

  test::TempHome home_;
  test::PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::StandinBackend> backend_;
  std::optional<test::ScopedEnv> display_;
  std::shared_ptr<DefaultsSuite> defaults_;
  std::shared_ptr<MasterClock> clock_;
  std::shared_ptr<ExamContext> exam_;
  std::shared_ptr<Token> token_ = qv::test::makeToken(kKeysToken);
  std::shared_ptr<SensorTally> tally_ = std::make_shared<SensorTally>();
  std::shared_ptr<LastActivityLedger> ledger_ =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"));
  // Shut down before the test's log goes: late answers run their completions, which log, there.
  std::shared_ptr<CurlRuntime> curl_ = CurlRuntime::make();
  std::shared_ptr<HTTPClient> http_;
  std::shared_ptr<InputMonitoringProbe> probe_;
  std::shared_ptr<KeystrokeSensor> sensor_;
};

TEST_F(KeystrokeIntegrationTest, TypingDuringACollectingExamReachesTheBackendAsOneCount) {
  // A short interval, so the test does not wait long; the helper starts a second after start().
  sensor_ = BaseSensor::make<KeystrokeSensor>(
      "KeystrokeSensor", SensorTiming{6, 6, std::nullopt, 1}, SensorGate{{State::inProgress}},
      SensorDependencies{clock_, http_, exam_, nullptr, nullptr, token_, tally_, ledger_,
                         test::makeSettings(backend_->settings())},
      SensorMisc{}, probe_, logger_.get());
  sensor_->start();
  ASSERT_TRUE(test::eventually([&] { return probe_->isHelperRunning(); }, kCountingWait)) << logger_.text();
  ASSERT_EQ(xvfb_->run({"xdotool", "type", "--delay", "0", "abc"}), 0);

  ASSERT_TRUE(test::eventually([&] { return !keystrokes().empty(); }, kCountingWait)) << logger_.text();
  const auto sent = keystrokes();
  EXPECT_EQ(sent[0]["Token"], kKeysToken);
  EXPECT_EQ(sent[0]["KeyCount"], 3);
  EXPECT_EQ(sent[0]["PasteCount"], 0);
  EXPECT_GE(sent[0]["WindowSeconds"].get<int>(), 1);
  // The run's block is written once the send has completed.
  EXPECT_TRUE(test::eventually(
      [&] { return logger_.text().find("keys=3 pastes=0 over ") != std::string::npos; }, kCountingWait));
}

}  // namespace
}  // namespace qv
