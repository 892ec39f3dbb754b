#pragma once

// A private Xvfb under jwm, without a compositing manager, with trayer's tray at the top, at the bottom or
// no tray at all, and the desktop behind the windows painted one flat colour so that the pixels tell what
// covers what. On it the test's one QApplication, on the xcb platform, and the exam's interface as the
// application delegate makes it when the exam starts.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QScreen>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "monitoring/InputMonitoringProbe.h"
#include "platform/linux/XcbHandles.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/PermissionsContext.h"
#include "session/SensorDependencies.h"
#include "support/Eventually.h"
#include "support/FakeChildProcessLauncher.h"
#include "support/FakeTerminalLauncher.h"
#include "support/IdleSystemCheck.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/XcbQueries.h"
#include "support/Xvfb.h"
#include "support/qt/RealLogoDesktop.h"
#include "ui/PopoverModel.h"
#include "ui/QtExamInterface.h"
#include "ui/QtMainQueue.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtStatusBarController.h"

namespace qv::test {

// Wide: a loaded machine starts X clients slowly.
constexpr double kDesktopStartCeiling = 60;
constexpr std::uint32_t kDesktopColour = 0x20C0C0;

enum class TrayAt { none, top, bottom };

inline void PrintTo(TrayAt tray, std::ostream* out) {
  *out << (tray == TrayAt::none ? "no tray" : tray == TrayAt::top ? "tray at the top" : "tray at the bottom");
}

// A window manager without a panel of its own: the tray, when there is one, is trayer's.
constexpr const char* kDesktopWmConfig = R"(<?xml version="1.0"?>
<JWM>
  <Desktops width="1" height="1"/>
</JWM>
)";

// Serves Qt's loop on the test thread (the main queue's) until `done`; false after `seconds`.
inline bool serveQtUntil(const std::function<bool()>& done, double seconds = kDesktopStartCeiling) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

// Serves Qt's loop for a while, so that windows are drawn and the server has them.
inline void settleQt(double seconds) {
  (void)serveQtUntil([] { return false; }, seconds);
}

class ExamScreenDesktop : public ::testing::Test {
 protected:
  struct Desktop {
    const char* program = "";  // the application's name
    TrayAt tray = TrayAt::none;
    // QT_SCALE_FACTOR, read when the application is made; none leaves it unset.
    std::optional<int> scale;
  };

  // Starts the desktop and the application, then the exam's interface; `configure` runs
  // once the status bar's controller is made, before the logo shows.
  void startExamScreen(const Desktop& desktop, const std::function<void()>& configure) {
    startDesktop(desktop);
    if (HasFatalFailure() || IsSkipped()) return;
    startExam(configure);
  }

  void TearDown() override {
    if (!app_) return;
    logo_.reset();
    statusBar_.reset();
    popover_.reset();
    bridge_.reset();
    interface_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setMainQueue(nullptr);
    app_.reset();
  }

  std::uint32_t logoWindow() const { return static_cast<std::uint32_t>(logo_->window()->winId()); }

  TempHome home_{"qv-examscreen"};
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<XcbPainter> painter_;
  std::optional<ChildProcess> wm_;
  std::optional<ChildProcess> trayHost_;
  platform::xcb::Connection x_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> platform_;
  std::optional<ScopedEnv> scale_;
  std::unique_ptr<QApplication> app_;

  NotificationCenter center_;
  std::shared_ptr<PermissionsContext> permissions_ =
      std::make_shared<PermissionsContext>(home_.suite(), center_);
  std::unique_ptr<QtExamInterface> interface_;
  std::shared_ptr<PopoverController> popover_;
  std::shared_ptr<ExamBridge> bridge_;
  std::shared_ptr<QtStatusBarController> statusBar_;
  std::shared_ptr<QtOverlayLogoController> logo_;

 private:
  void startDesktop(const Desktop& desktop) {
    std::string why;
    server_ = XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (findProgram("jwm").empty()) GTEST_SKIP() << "jwm missing";
    if (desktop.tray != TrayAt::none && findProgram("trayer").empty()) GTEST_SKIP() << "trayer missing";
    painter_ = XcbPainter::connect(server_->display());
    ASSERT_TRUE(painter_);
    painter_->fill(painter_->root(), kDesktopColour);
    const auto config = home_.root() / "jwmrc";
    std::ofstream(config) << kDesktopWmConfig;
    wm_ = server_->startWindowManager({"jwm", "-f", config.string()});
    ASSERT_TRUE(wm_) << "jwm did not come up";
    auto opened = platform::xcb::connect(server_->display());
    ASSERT_TRUE(opened);
    x_ = std::move(opened->connection);
    if (desktop.tray != TrayAt::none) {
      const char* edge = desktop.tray == TrayAt::top ? "top" : "bottom";
      trayHost_ = server_->spawn({"trayer", "--edge", edge, "--align", "right", "--widthtype", "request"});
      ASSERT_TRUE(trayHost_);
      ASSERT_TRUE(eventuallyReal([&] { return selectionOwned(x_.get(), "_NET_SYSTEM_TRAY_S0"); },
                                 kDesktopStartCeiling))
          << "the tray host did not take the system tray";
    }
    display_.emplace("DISPLAY", server_->display());
    platform_.emplace("QT_QPA_PLATFORM", "xcb");
    if (desktop.scale) scale_.emplace("QT_SCALE_FACTOR", std::to_string(*desktop.scale));
    // One application a test process, made after the environment it reads.
    static int argc = 1;
    static char name[64];
    std::snprintf(name, sizeof name, "%s", desktop.program);
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    if (desktop.scale) {
      ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), *desktop.scale);
    }
    setMainQueue(QtMainQueue::make());
  }

  void startExam(const std::function<void()>& configure) {
    KeystrokeHelperClient::Options helper;
    helper.executable = (home_.root() / "no-helper").string();  // never started
    helper.launcher = std::make_shared<FakeChildProcessLauncher>();
    helper.logger = &quietLog();
    interface_ = std::make_unique<QtExamInterface>(
        std::make_shared<FakeTerminalLauncher>(), realLogoDesktop(), &center_,
        InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(helper), &quietLog()),
        idleCheckServices(), std::string());
    SensorDependencies dependencies;
    dependencies.permissions = permissions_;
    popover_ = interface_->makePopoverController(dependencies);
    bridge_ = interface_->makeExamBridge();
    statusBar_ = std::dynamic_pointer_cast<QtStatusBarController>(
        interface_->makeStatusBarController(*bridge_, permissions_));
    ASSERT_TRUE(statusBar_);
    configure();
    if (HasFatalFailure()) return;
    logo_ = std::dynamic_pointer_cast<QtOverlayLogoController>(interface_->makeOverlayLogoController());
    ASSERT_TRUE(logo_);
    ASSERT_TRUE(logo_->show(*bridge_, permissions_, OverlayLogoController::Placement{}));
    ASSERT_TRUE(serveQtUntil([&] { return windowViewable(x_.get(), logoWindow()); }))
        << "the logo never showed";
  }
};

}  // namespace qv::test
