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
#include "support/Xvfb.h"
#include "support/qt/RealLogoDesktop.h"
#include "ui/ExamBridge.h"
#include "ui/QtMainQueue.h"
#include "ui/QtOverlayLogoController.h"

namespace qv {
namespace {

namespace xcb = platform::xcb;

constexpr double kCeiling = 60;

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::uint32_t> property(xcb_connection_t* c, xcb_window_t window, const std::string& name,
                                    xcb_atom_t type) {
  xcb::Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(c, name), type, 0, 64), nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

bool isViewable(xcb_connection_t* c, xcb_window_t window) {
  xcb::Reply<xcb_get_window_attributes_reply_t> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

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
  if (test::findProgram("jwm").empty() || test::findProgram("xdotool").empty())
    GTEST_SKIP() << "jwm or xdotool missing";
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
  ASSERT_TRUE(serveUntil([&] { return isViewable(c, logoWindow) && isViewable(c, plainWindow); }));

  EXPECT_EQ(property(c, logoWindow, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL),
            std::vector<std::uint32_t>{0xFFFFFFFF});
  const auto states = property(c, logoWindow, "_NET_WM_STATE", XCB_ATOM_ATOM);
  for (const char* state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                            "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(std::find(states.begin(), states.end(), atom(c, state)) != states.end()) << state;
  }

  const auto desktops = property(c, root, "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL);
  if (desktops.empty() || desktops[0] < 2) GTEST_SKIP() << "the window manager has a single desktop";
  ASSERT_EQ(server->run({"xdotool", "set_desktop", "1"}), 0);
  ASSERT_TRUE(serveUntil([&] { return !isViewable(c, plainWindow); })) << "the desktop did not change";
  EXPECT_TRUE(isViewable(c, logoWindow));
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
