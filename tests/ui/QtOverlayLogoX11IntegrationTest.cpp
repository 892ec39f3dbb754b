// The floating logo on a private Xvfb under jwm: the real xcb platform of Qt, the window marked for every
// desktop before it is mapped, and still on screen after the desktop changes.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/XcbHandles.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/PermissionsContext.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/XcbQueries.h"
#include "support/Xvfb.h"
#include "support/qt/RealLogoDesktop.h"
#include "ui/ExamBridge.h"
#include "ui/QtMainQueue.h"
#include "ui/QtOverlayLogoController.h"

namespace qv {
namespace {

namespace xcb = platform::xcb;

constexpr double kCeiling = 60;

// Serves Qt's loop on the test thread (the main queue's) until `done`.
bool serveUntil(const std::function<bool()>& done, double seconds = kCeiling) {
  return test::eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      seconds);
}

TEST(QtOverlayLogoX11IntegrationTest, TheLogoStaysOnScreenOnEveryDesktop) {
  std::string why;
  auto server = test::XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  if (const auto missing = test::missingProgram({"jwm", "xdotool"}); !missing.empty())
    GTEST_SKIP() << missing << " missing";
  auto opened = xcb::connect(server->display());
  ASSERT_TRUE(opened);
  xcb_connection_t* c = opened->connection.get();
  const xcb_window_t root = xcb::screenOf(c, opened->screenNumber)->root;
  auto wm = server->startWindowManager();
  ASSERT_TRUE(wm) << "jwm did not come up";

  test::TempHome home;
  test::ScopedEnv display("DISPLAY", server->display());
  test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "QtOverlayLogoX11IntegrationTest";
  char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  setMainQueue(QtMainQueue::make());

  NotificationCenter center;
  auto defaults = home.suite();
  auto permissions = std::make_shared<PermissionsContext>(defaults, center);
  auto bridge = ExamBridge::make(&center);
  auto logo = QtOverlayLogoController::make(test::realLogoDesktop(), &center);
  ASSERT_TRUE(logo->show(*bridge, permissions, OverlayLogoController::Placement{}));
  const auto logoWindow = static_cast<xcb_window_t>(logo->window()->winId());
  // A plain window beside it shows when the desktop has really changed.
  auto plain = std::make_unique<QWidget>();
  plain->setGeometry(100, 100, 120, 80);
  plain->show();
  const auto plainWindow = static_cast<xcb_window_t>(plain->winId());
  ASSERT_TRUE(serveUntil(
      [&] { return test::windowViewable(c, logoWindow) && test::windowViewable(c, plainWindow); }));

  EXPECT_EQ(test::property32(c, logoWindow, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL),
            std::vector<std::uint32_t>{0xFFFFFFFF});
  const auto states = test::property32(c, logoWindow, "_NET_WM_STATE", XCB_ATOM_ATOM);
  for (const char* state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                            "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(std::find(states.begin(), states.end(), test::internAtom(c, state)) != states.end()) << state;
  }

  const auto desktops = test::property32(c, root, "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL);
  if (desktops.empty() || desktops[0] < 2) GTEST_SKIP() << "the window manager has a single desktop";
  ASSERT_EQ(server->run({"xdotool", "set_desktop", "1"}), 0);
  ASSERT_TRUE(serveUntil([&] { return !test::windowViewable(c, plainWindow); }))
      << "the desktop did not change";
  EXPECT_TRUE(test::windowViewable(c, logoWindow));
  EXPECT_TRUE(logo->window()->isVisible());

  plain.reset();
  logo->dropWindow();
  logo.reset();
  bridge.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  setMainQueue(nullptr);
  app.reset();
}

}  // namespace
}  // namespace qv
