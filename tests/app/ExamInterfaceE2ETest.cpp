// The exam's interface end to end on a private Xvfb: the delegate in process over a world of fakes, the real
// Qt interface on the xcb platform, and the real pointer (xdotool). With a system tray (trayer, an XEmbed
// tray) the tray icon opens the menu; without one the floating logo does. Either way "Luk Quorvantis" and
// "Afslut eksamen" begin the student's quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/AppDelegate.h"
#include "app/AppDelegateWorld.h"
#include "container/SensorContainer.h"
#include "outbox/SystemQuit.h"
#include "platform/linux/XcbHandles.h"
#include "session/ShutdownReason.h"
#include "support/ContainerWorld.h"
#include "support/Eventually.h"
#include "support/FakeQuitRequests.h"
#include "support/FakeTerminalLauncher.h"
#include "support/FakeWindowHost.h"
#include "support/IdleSystemCheck.h"
#include "support/XcbQueries.h"
#include "support/Xvfb.h"
#include "support/qt/RealLogoDesktop.h"
#include "ui/QtExamInterface.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtStatusBarController.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

// Wide: a loaded machine starts X clients slowly.
constexpr double kCeiling = 60;

class FakeApplication final : public Application {
 public:
  void setActivationPolicy(ActivationPolicy) override {}
  void quit() override { ++quits; }
  std::atomic<int> quits{0};
};

// The real interface, keeping hold of what it makes so that the test can find the windows.
class RecordingInterface final : public ExamInterface {
 public:
  RecordingInterface(NotificationCenter* center, std::shared_ptr<InputMonitoringProbe> probe)
      : real_(std::make_shared<test::FakeTerminalLauncher>(), test::realLogoDesktop(), center,
              std::move(probe), test::idleCheckServices(), std::string()) {}

  std::shared_ptr<PopoverController> makePopoverController(const SensorDependencies& dependencies) override {
    return real_.makePopoverController(dependencies);
  }
  std::shared_ptr<ExamBridge> makeExamBridge() override { return real_.makeExamBridge(); }
  std::shared_ptr<StatusBarController> makeStatusBarController(
      ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions) override {
    auto made = real_.makeStatusBarController(bridge, std::move(permissions));
    statusBar = std::dynamic_pointer_cast<QtStatusBarController>(made);
    return made;
  }
  std::shared_ptr<OverlayLogoController> makeOverlayLogoController() override {
    auto made = real_.makeOverlayLogoController();
    logo = std::dynamic_pointer_cast<QtOverlayLogoController>(made);
    return made;
  }
  void openLogInTerminal() override {}

  // Main queue.
  std::shared_ptr<QtStatusBarController> statusBar;
  std::shared_ptr<QtOverlayLogoController> logo;

 private:
  QtExamInterface real_;
};

class ExamInterfaceE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    if (delegate_) {
      w_.onMain([&] {
        delegate_->container()->stopAll();
        if (quit_) quit_->cancel();
      });
    }
    w_.onMain([&] {
      if (interface_) {
        interface_->statusBar.reset();
        interface_->logo.reset();
      }
      delegate_.reset();
      login_.reset();
      interface_.reset();
      if (app_) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
      }
    });
    w_.rt->runUntilIdle();
  }

  // Starts the X server and, when asked, the tray; false (the test skipped) when one of them is missing.
  bool startDisplay(bool withTray) {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) {
      skipReason_ = why;
      return false;
    }
    if (test::findProgram("xdotool").empty()) {
      skipReason_ = "xdotool missing";
      return false;
    }
    auto opened = platform::xcb::connect(server_->display());
    if (!opened) {
      skipReason_ = "cannot connect to Xvfb";
      return false;
    }
    x_ = std::move(opened->connection);
    if (withTray) {
      if (test::findProgram("trayer").empty()) {
        skipReason_ = "trayer missing (the system tray host)";
        return false;
      }
      trayHost_ = server_->spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request"});
      if (!trayHost_ ||
          !test::eventuallyReal([&] { return test::selectionOwned(x_.get(), "_NET_SYSTEM_TRAY_S0"); },
                                kCeiling)) {
        ADD_FAILURE() << "the tray host did not take the system tray";
        return false;
      }
    }
    display_.emplace("DISPLAY", server_->display());
    platform_.emplace("QT_QPA_PLATFORM", "xcb");
    return true;
  }

  void launchAndSignIn() {
    w_.onMain([&] {
      static int argc = 1;
      static char name[] = "ExamInterfaceE2ETest";
      static char* argv[] = {name, nullptr};
      app_ = std::make_unique<QApplication>(argc, argv);
      interface_ = std::make_shared<RecordingInterface>(&w_.center, w_.probe);
    });
    AppDelegate::Environment env =
        test::appEnvironment(w_, {application_, interface_, windows_, requests_, &login_, &quit_}, &out_);
    env.screenRecordingAllowed = [](std::function<void(std::optional<bool>)> done) { done(true); };
    env.screenRecordingPreflight = [] { return true; };
    env.terminationApproved = [this] { return application_->quits > 0; };
    w_.onMain([&] {
      delegate_ = AppDelegate::make(env);
      delegate_->applicationDidFinishLaunching();
    });
    w_.rt->runUntilIdle();
    // The sign-in as the login window reports it.
    w_.onMain([&] { delegate_->didSignIn(*login_, test::ContainerWorld::signIn()); });
    w_.rt->advance(0.2);
  }

  // Serves Qt on the main queue's thread, with virtual time going on about as fast as real time, until
  // `done` (asked on the main queue) holds.
  bool serveUntil(const std::function<bool()>& done) {
    return test::eventuallyReal(
        [&] {
          w_.rt->advance(0.05);
          return w_.onMain([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return done();
          });
        },
        kCeiling);
  }

  void clickAt(QPoint point) {
    ASSERT_EQ(server_->run({"xdotool", "mousemove", std::to_string(point.x()), std::to_string(point.y()),
                            "click", "1"}),
              0);
  }

  std::unique_ptr<test::XvfbServer> server_;
  std::optional<test::ChildProcess> trayHost_;
  platform::xcb::Connection x_;
  std::optional<test::ScopedEnv> display_;
  std::optional<test::ScopedEnv> platform_;
  std::string skipReason_;

  test::ContainerWorld w_;
  std::unique_ptr<QApplication> app_;  // main queue
  std::shared_ptr<FakeApplication> application_ = std::make_shared<FakeApplication>();
  std::shared_ptr<RecordingInterface> interface_;
  std::shared_ptr<test::FakeWindowHost> windows_ = std::make_shared<test::FakeWindowHost>();
  std::shared_ptr<LoginController> login_;
  std::shared_ptr<test::FakeQuitRequests> requests_ = std::make_shared<test::FakeQuitRequests>();
  std::shared_ptr<SystemQuit> quit_;
  std::ostringstream out_;
  std::shared_ptr<AppDelegate> delegate_;
};

TEST_P(ExamInterfaceE2ETest, TheMenuOpensAndItsQuitBeginsTheStudentsQuit) {
  const bool withTray = GetParam();
  if (!startDisplay(withTray)) {
    if (!HasFailure()) GTEST_SKIP() << skipReason_;
    return;
  }
  launchAndSignIn();
  ASSERT_TRUE(w_.onMain([&] { return delegate_->isLoggedIn(); }));
  ASSERT_TRUE(interface_->statusBar && interface_->logo);
  EXPECT_EQ(w_.onMain([] { return QSystemTrayIcon::isSystemTrayAvailable(); }), withTray);

  // The tray icon docks in the tray, or the logo comes on screen; the logo shows in both cases.
  std::optional<QRect> icon;
  std::uint32_t logoWindow = 0;
  ASSERT_TRUE(serveUntil([&] {
    QWidget* logo = interface_->logo->window();
    if (!logo || !logo->isVisible()) return false;
    logoWindow = static_cast<std::uint32_t>(logo->winId());
    icon = interface_->statusBar->iconGeometry();
    return withTray ? icon.has_value() : true;
  })) << (withTray ? "the tray icon never docked" : "the logo never showed");
  ASSERT_TRUE(test::eventuallyReal([&] { return test::windowViewable(x_.get(), logoWindow); }, kCeiling));
  EXPECT_EQ(w_.onMain([&] { return interface_->statusBar->hasButton(); }), withTray);

  // A click on the tray icon, or on the logo, opens the menu.
  const QPoint target =
      withTray ? icon->center() : w_.onMain([&] { return interface_->logo->window()->geometry().center(); });
  clickAt(target);
  ASSERT_TRUE(serveUntil([&] { return interface_->statusBar->menu()->isVisible(); }))
      << "the menu did not open";

  // "Luk Quorvantis", chosen with the pointer.
  const QPoint quitItem = w_.onMain([&] {
    QMenu* menu = interface_->statusBar->menu();
    QAction* quit = menu->findChild<QAction*>("quit");
    EXPECT_NE(quit, nullptr);
    if (!quit) return QPoint();
    EXPECT_EQ(quit->text(), "Luk Quorvantis");
    return menu->mapToGlobal(menu->actionGeometry(quit).center());
  });
  clickAt(quitItem);
  QPoint confirm;
  ASSERT_TRUE(serveUntil([&] {
    QMessageBox* question = interface_->statusBar->quitQuestion();
    if (!question || !question->isVisible()) return false;
    for (QAbstractButton* button : question->buttons()) {
      if (button->text() == "Afslut eksamen" && button->isVisible()) {
        confirm = button->mapToGlobal(button->rect().center());
        return true;
      }
    }
    return false;
  })) << "the quit question did not come";
  EXPECT_EQ(w_.onMain([&] { return interface_->statusBar->quitQuestion()->text(); }), "Afslut eksamen?");
  EXPECT_EQ(w_.count("Eleven har valgt at afslutte"), 0) << "nothing happens before the answer";

  clickAt(confirm);
  ASSERT_TRUE(serveUntil([&] { return w_.count("Eleven har valgt at afslutte") == 1; }))
      << "the quit did not begin";
  EXPECT_THAT(w_.line("Afslutning starter ("), HasSubstr(ShutdownReason::userQuit().description()));
  // The shutdown hook takes the logo away and the menu with it.
  ASSERT_TRUE(serveUntil([&] { return interface_->logo->window() == nullptr; }));
  EXPECT_TRUE(test::eventuallyReal([&] { return !test::windowViewable(x_.get(), logoWindow); }, kCeiling));
  // Once the shutdown is done the application ends.
  EXPECT_TRUE(serveUntil([&] { return application_->quits == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Tray, ExamInterfaceE2ETest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("WithATray") : std::string("WithoutATray");
                         });

}  // namespace
}  // namespace qv
