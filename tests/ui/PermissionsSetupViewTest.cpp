#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <memory>

#include "core/Formats.h"
#include "core/NetworkContext.h"
#include "core/http/HTTPClient.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SetupScreenModel.h"
#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "session/PermissionsContext.h"
#include "support/FakePathMonitor.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/FakeTransport.h"
#include "support/IdleSystemCheck.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/PermissionsSetupView.h"

// Qt and fontconfig are not built with the sanitizers: what their own threads and caches do is not ours.

namespace qv {
namespace {

constexpr std::int64_t kScreenBit = 1 << 15;

// A program of its own: Qt runs on the test's thread here, while the other ui tests run it on the main
// queue's, and a process has one application object.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // No display needed; Qt reads this when the application is made.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[32] = "PermissionsSetupViewTest";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class PermissionsSetupViewTest : public ::testing::Test {
 protected:
  PermissionsSetupViewTest() {
    // A plain queue stands for the main queue; Qt runs on this (the test) thread.
    setMainQueue(SerialQueue::make("main"));
    defaults_ = home_.suite();
    defaults_->wipe();
    permissions_ = std::make_shared<PermissionsContext>(defaults_, center_);
    SystemCheck::Dependencies d;
    d.makeClient = [this] {
      return std::make_shared<HTTPClient>(nullptr, transport_, qv::test::makeToken(), log_.get(),
                                          HTTPClient::noOutbox);
    };
    d.freeDiskBytes = []() -> std::optional<std::int64_t> { return 2'000'000'000; };
    d.systemVersion = OperatingSystemVersion{6, 1, 0};
    d.probe = std::make_shared<ScreenRecordingProbe>(
        ScreenRecordingProbe::Dependencies{access_, lock_, log_.get(), "6.1.0"});
    d.displays = access_;
    d.logger = log_.get();
    d.settings = test::makeSettings();
    checks_ = SystemCheck::make(std::move(d));
    network_ = NetworkContext::make(SerialQueue::make("net.monitor"), monitor_, log_.get(), &center_);
    monitor_->reportSatisfied(false);
    view_ = makePermissionsSetupView([this] { ++completions_; }, permissions_, network_, checks_,
                                     test::idleCheckServices(), &center_, test::makeSettings());
    view_->resize(450, 700);
    view_->show();
    settle();
  }
  ~PermissionsSetupViewTest() override {
    view_.reset();
    settle();
    transport_->cancelAll();
    transport_->drain();
    network_.reset();
    rt_->runUntilIdle();
  }

  // Lets the main queue and the Qt events hand work to each other until both are quiet.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      rt_->runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  // The card titles and the browser heading, top to bottom.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const QLabel* label : view_->findChildren<QLabel*>()) {
      if (label->objectName() == "cardTitle" || label->objectName() == "browserHeading") {
        out.push_back(label->text().toStdString());
      }
    }
    return out;
  }
  QPushButton* loginButton() const { return view_->findChild<QPushButton*>("loginButton"); }

  test::TempHome home_{"qv-setupview"};
  test::ScopedVirtualRuntime rt_;
  test::PrivateLog log_{home_.root() / "log"};
  NotificationCenter center_;
  std::shared_ptr<DefaultsSuite> defaults_;
  std::shared_ptr<PermissionsContext> permissions_;
  std::shared_ptr<test::FakeTransport> transport_ = std::make_shared<test::FakeTransport>();
  std::shared_ptr<test::FakeScreenCaptureAccess> access_ = std::make_shared<test::FakeScreenCaptureAccess>();
  std::shared_ptr<test::FakeScreenLockState> lock_ = std::make_shared<test::FakeScreenLockState>();
  std::shared_ptr<test::FakePathMonitor> monitor_ = std::make_shared<test::FakePathMonitor>();
  std::shared_ptr<SystemCheck> checks_;
  std::shared_ptr<NetworkContext> network_;
  std::atomic<int> completions_{0};
  std::unique_ptr<QWidget> view_;
};

TEST_F(PermissionsSetupViewTest, ShowsTheHeaderAndTheCardsInOrder) {
  const auto* logo = view_->findChild<QLabel*>("logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_FALSE(logo->pixmap().isNull());
  EXPECT_EQ(view_->findChild<QLabel*>("version")->text().toStdString(), versionNumber());
  EXPECT_EQ(view_->findChild<QLabel*>("headerTitle")->text().toStdString(), "Lad os få din computer klar!");

  EXPECT_EQ(titles(), (std::vector<std::string>{"Skærmoptagelse", "Program version", "Operativsystem",
                                                "Harddisk plads", "Netværkstest"}));
  std::vector<std::string> messages;
  for (const QLabel* label : view_->findChildren<QLabel*>("cardMessage"))
    messages.push_back(label->text().toStdString());
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "Skærmoptagelse er tilladt.") << "the first pass ran when the view showed";
  EXPECT_EQ(messages[4], "Din netværksforbindelse er nede");
  EXPECT_TRUE(view_->findChildren<QPushButton*>("grantButton").empty());

  permissions_->update(PermissionRule(PermissionRule::chrome).bit(), true);
  permissions_->update(PermissionRule(PermissionRule::firefox).bit(), true);
  monitor_->reportSatisfied(true);
  settle();
  EXPECT_EQ(titles(),
            (std::vector<std::string>{"Skærmoptagelse", "Program version", "Operativsystem", "Harddisk plads",
                                      "Netværkstest", "Browser tilladelser", "Chrome", "Firefox"}));
  EXPECT_EQ(view_->findChildren<QPushButton*>("grantButton").size(), 2u);
  EXPECT_EQ(view_->findChildren<QLabel*>("cardMessage")[4]->text().toStdString(),
            "Din netværksforbindelse fungerer");
}

TEST_F(PermissionsSetupViewTest, GoToLoginFollowsTheGateAndCallsTheCompletion) {
  QPushButton* button = loginButton();
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isEnabled());

  permissions_->update(kScreenBit, true);
  settle();
  EXPECT_FALSE(button->isEnabled());
  button->click();
  settle();
  EXPECT_EQ(completions_, 0);

  permissions_->update(kScreenBit, false);
  settle();
  EXPECT_TRUE(button->isEnabled());
  button->click();
  settle();
  EXPECT_EQ(completions_, 1);
}

TEST_F(PermissionsSetupViewTest, AWaylandSessionShowsWhyScreenRecordingCannotBeGranted) {
  access_->setSessionObservationLimit(platform::observationLimit("wayland", ""));
  Check::Services services = test::idleCheckServices();
  services.access = access_;
  std::unique_ptr<QWidget> view = makePermissionsSetupView([this] { ++completions_; }, permissions_, network_,
                                                           checks_, services, &center_, test::makeSettings());
  view->resize(450, 700);
  view->show();
  settle();
  const auto messages = view->findChildren<QLabel*>("cardMessage");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]->text().toStdString(), SetupScreenModel::kWaylandMessage);
  EXPECT_TRUE(messages[0]->isVisible());
  EXPECT_TRUE(view->findChildren<QPushButton*>("grantButton").empty()) << "no pane grants it";
  QPushButton* button = view->findChild<QPushButton*>("loginButton");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isEnabled());
  view.reset();
  settle();
}

}  // namespace
}  // namespace qv
