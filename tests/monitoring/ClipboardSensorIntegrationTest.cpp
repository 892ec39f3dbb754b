// The clipboard sensor on the real X11 clipboard of a private Xvfb, with xclip as the owner, on real time;
// the requests go to a fake HTTP session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/MasterClock.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "core/http/HTTPClient.h"
#include "monitoring/ClipboardSensor.h"
#include "monitoring/ImageTestSupport.h"
#include "platform/linux/X11Clipboard.h"
#include "runtime/DefaultsSuite.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeOutboxSink.h"
#include "support/FakeTransport.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/Xvfb.h"

namespace qv {
namespace {

using State = ExamContext::State;

// Wide: the machine running the tests is shared and may be loaded.
constexpr double kWait = 30;

class ClipboardSensorIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (test::findProgram("xclip").empty()) GTEST_SKIP() << "xclip not found (install the xclip package)";
    defaults_ = home_.suite();
    defaults_->wipe();
    clock_ = std::make_shared<MasterClock>(defaults_);
    exam_ = std::make_shared<ExamContext>(clock_, defaults_, logger_.get());
    const Date now = clock_->now();
    exam_->update(test::makeExam(now - 60, now + 3600), test::makeStudent());
    exam_->markVerified();
    http_ = std::make_shared<HTTPClient>(clock_, transport_, token_, logger_.get(),
                                         std::make_shared<test::FakeOutboxSink>(), settings_);
  }

  void TearDown() override {
    if (sensor_) sensor_->stop();
    ledger_->flush();
  }

  void startSensor() {
    SensorMisc misc;
    misc.minGap = 0.5;
    misc.sendDelay = 0.5;
    sensor_ = BaseSensor::make<ClipboardSensor>(
        "ClipboardSensor", SensorTiming{0, 0.1, std::nullopt, 0.02}, SensorGate{{State::inProgress}},
        SensorDependencies{clock_, http_, exam_, nullptr, nullptr, token_, tally_, ledger_, settings_}, misc,
        [this, make = platform::x11::clipboardFactory(server_->display())] {
          auto clipboard = make();
          watching_ = true;  // the same tick takes the baseline
          return clipboard;
        },
        logger_.get());
    sensor_->start();
    ASSERT_TRUE(test::eventually([&] { return watching_.load(); }, kWait));
  }

  void copy(const std::string& bytes, const std::string& target = {}) {
    auto owner =
        server_->ownClipboard(home_.root() / ("clip-" + std::to_string(owners_.size())), bytes, target);
    ASSERT_TRUE(owner);
    owners_.push_back(std::move(*owner));
  }

  // The bodies sent to addClipboard so far.
  std::vector<nlohmann::json> sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : transport_->requests()) {
      if (request.path().value_or("").ends_with("api/addClipboard")) {
        out.push_back(nlohmann::json::parse(request.body.value_or("null").str(), nullptr, false));
      }
    }
    return out;
  }

  bool log(const std::string& text) {
    logger_->flush();
    return logger_.text().find(text) != std::string::npos;
  }

  test::TempHome home_;
  test::PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<test::XvfbServer> server_;
  std::vector<test::ChildProcess> owners_;
  std::shared_ptr<test::FakeTransport> transport_ = std::make_shared<test::FakeTransport>();
  std::shared_ptr<DefaultsSuite> defaults_;
  std::shared_ptr<MasterClock> clock_;
  std::shared_ptr<ExamContext> exam_;
  std::shared_ptr<Token> token_ = qv::test::makeToken(test::kSessionToken);
  std::shared_ptr<SensorTally> tally_ = std::make_shared<SensorTally>();
  std::shared_ptr<LastActivityLedger> ledger_ =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"), home_.defaults());
  std::shared_ptr<const Settings> settings_ = test::makeSettings();
  std::shared_ptr<HTTPClient> http_;
  std::shared_ptr<ClipboardSensor> sensor_;
  std::atomic<bool> watching_{false};
};

TEST_F(ClipboardSensorIntegrationTest, ContentFromBeforeTheStartIsNotSentACopiedTextIsSentAsText) {
  copy("fra før prøven");
  // Let xclip take the clipboard before the sensor looks.
  auto probe = platform::x11::X11Clipboard::make(server_->display());
  ASSERT_TRUE(probe);
  ASSERT_TRUE(test::eventually(
      [&] { return probe->read(platform::ClipboardType::plainText, 100).bytes == "fra før prøven"; }, kWait));
  startSensor();

  // Had the old content counted, it would have gone first.
  copy("kopieret under prøven");
  ASSERT_TRUE(test::eventually([&] { return !sent().empty(); }, kWait));
  ASSERT_EQ(sent().size(), 1u);
  const auto body = sent()[0];
  EXPECT_EQ(body["Format"], 1);
  EXPECT_EQ(body["Data"], base64Encode("kopieret under prøven"));
  EXPECT_EQ(body["Token"], test::kSessionToken);
}

TEST_F(ClipboardSensorIntegrationTest, ACopiedPngIsSentAsAJpegImage) {
  startSensor();
  copy(test::pngOf(test::solidImage(320, 200, 30, 60, 90)), "image/png");
  ASSERT_TRUE(test::eventually([&] { return sent().size() == 1; }, kWait));
  const auto body = sent()[0];
  EXPECT_EQ(body["Format"], 2);
  EXPECT_EQ(body["Data"].get<std::string>().substr(0, 4), "/9j/");  // FF D8 FF
}

TEST_F(ClipboardSensorIntegrationTest, ATwentyMegabyteTextIsSkippedWithTheWarning) {
  startSensor();
  copy(std::string(20'000'000, 'x'));
  ASSERT_TRUE(test::eventually([&] { return log("clipboard data too large: string ("); }, kWait));
  logger_->flush();
  EXPECT_TRUE(std::regex_search(
      logger_.text(),
      std::regex("\t🔴 \u26A0\uFE0F  clipboard data too large: string \\([0-9.]+ MB\\) - skipping "
                 "\\(URLs must be complete\\)\n")));
  // The next copy still comes through.
  copy("lille");
  ASSERT_TRUE(test::eventually([&] { return sent().size() == 1; }, kWait));
  EXPECT_EQ(sent()[0]["Data"], base64Encode("lille"));
}

}  // namespace
}  // namespace qv
