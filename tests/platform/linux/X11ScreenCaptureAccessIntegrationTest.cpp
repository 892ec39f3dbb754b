// Screen-capture access against a private Xvfb: the capture test, DPMS and the EWMH window list under a
// small window manager.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/X11ScreenCaptureAccess.h"
#include "platform/linux/X11ServerExtensions.h"
#include "platform/linux/XcbHandles.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

using test::XvfbServer;

constexpr double kCeiling = 60;

// A top-level window of the test's own connection that claims to belong to process `pid`.
xcb_window_t createWindow(xcb_connection_t* c, xcb_ewmh_connection_t* ewmh, xcb_screen_t* screen,
                          std::uint32_t pid, const std::string& name) {
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 10, 10, 100, 80, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_ewmh_set_wm_pid(ewmh, window, pid);
  xcb_ewmh_set_wm_name(ewmh, window, static_cast<std::uint32_t>(name.size()), name.data());
  return window;
}

TEST(X11ScreenCaptureAccessIntegrationTest, CaptureIsGrantedWhereTheDisplayOpensAndFailsWhereItDoesNot) {
  std::string why;
  auto server = XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  X11ScreenCaptureAccess access(server->display());
  EXPECT_EQ(access.checkCapture().kind, CaptureCheck::Kind::granted);
  EXPECT_TRUE(access.preflight());
  EXPECT_FALSE(access.allDisplaysAsleep());
  // Once the server is gone the open connection is broken and cannot be made again.
  server.reset();
  EXPECT_EQ(access.checkCapture().kind, CaptureCheck::Kind::failed);
  EXPECT_FALSE(access.preflight());

  X11ScreenCaptureAccess nowhere(":4711");
  const CaptureCheck failed = nowhere.checkCapture();
  EXPECT_EQ(failed.kind, CaptureCheck::Kind::failed);
  EXPECT_EQ(failed.domain, "X11");
  EXPECT_FALSE(nowhere.preflight());
  EXPECT_FALSE(nowhere.allDisplaysAsleep()) << "no display is not a sleeping display";
  EXPECT_EQ(nowhere.namedForeignWindowOwner(), std::nullopt);
}

TEST(X11ScreenCaptureAccessIntegrationTest, ScreensThatNoPictureCouldShowAreDeclinedWithTheReason) {
  struct Case {
    const char* name;
    int depth;
    const char* sessionType;  // XDG_SESSION_TYPE
    CaptureCheck::Kind kind;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"16 bits are converted", 16, "x11", CaptureCheck::Kind::granted, ""},
      {"30 bits are converted", 30, "x11", CaptureCheck::Kind::granted, ""},
      {"an 8-bit palette screen", 8, "x11", CaptureCheck::Kind::declined, "the 8-bit screen"},
      {"a Wayland session", 24, "wayland", CaptureCheck::Kind::declined,
       "Wayland-session (XDG_SESSION_TYPE=wayland): only X11 programs can be seen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = XvfbServer::start(XvfbServer::Options{640, 480, {}, c.depth}, &why);
    if (!server) GTEST_SKIP() << why;
    X11ScreenCaptureAccess access(server->display(), platform::observationLimit(c.sessionType, ""));
    const CaptureCheck check = access.checkCapture();
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_NE(check.why.find(c.why), std::string::npos) << check.why;
    EXPECT_EQ(access.preflight(), c.kind == CaptureCheck::Kind::granted);
  }
}

// Without a limit from the environment it is the X server that tells: Xvfb lists its extensions, and names
// itself no XWayland, so the session counts as one that can be observed.
TEST(X11ScreenCaptureAccessIntegrationTest, TheXServerItselfTellsWhetherItRunsUnderWayland) {
  std::string why;
  auto server = XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  {
    auto opened = xcb::connect(server->display());
    ASSERT_TRUE(opened);
    xcb::RoundTrips trips(opened->connection.get(), uptimeNow() + 10);
    const auto names = serverExtensions(trips);
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "XInputExtension"), names->end());
    EXPECT_EQ(std::find(names->begin(), names->end(), "XWAYLAND"), names->end());
    EXPECT_EQ(serverObservationLimit(trips), std::nullopt);
  }
  X11ScreenCaptureAccess access(server->display());
  EXPECT_EQ(access.observationLimit(), std::nullopt);
  EXPECT_EQ(access.checkCapture().kind, CaptureCheck::Kind::granted);
  {
    X11ScreenCaptureAccess named(server->display(), platform::observationLimit("", "wayland-1"));
    EXPECT_EQ(named.observationLimit(), "Wayland-session (WAYLAND_DISPLAY=wayland-1)");
  }
  // A server that is gone tells nothing.
  server.reset();
  EXPECT_EQ(access.observationLimit(), std::nullopt);
}

TEST(X11ScreenCaptureAccessIntegrationTest, DisplaysSleepWhileDpmsHasThemOff) {
  std::string why;
  auto server = XvfbServer::start(XvfbServer::Options{1280, 800, {"+extension", "DPMS"}}, &why);
  if (!server) GTEST_SKIP() << why;
  {
    auto opened = xcb::connect(server->display());
    ASSERT_TRUE(opened);
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(opened->connection.get(), &xcb_dpms_id);
    if (!dpms || !dpms->present) GTEST_SKIP() << "this Xvfb has no DPMS extension";
  }
  X11ScreenCaptureAccess access(server->display());
  ASSERT_EQ(server->run({"xset", "dpms", "force", "off"}), 0);
  EXPECT_TRUE(test::eventually([&] { return access.allDisplaysAsleep(); }, kCeiling));
  ASSERT_EQ(server->run({"xset", "dpms", "force", "on"}), 0);
  EXPECT_TRUE(test::eventually([&] { return !access.allDisplaysAsleep(); }, kCeiling));
  ASSERT_EQ(server->run({"xset", "-dpms"}), 0);
  EXPECT_FALSE(access.allDisplaysAsleep()) << "DPMS disabled: the displays never sleep";
}

TEST(X11ScreenCaptureAccessIntegrationTest, TheFirstNamedWindowOfAnotherProcessNamesItsOwner) {
  std::string why;
  auto server = XvfbServer::start(&why);
  if (!server) GTEST_SKIP() << why;
  if (test::findProgram("jwm").empty()) GTEST_SKIP() << "jwm is not installed";
  auto wm = server->startWindowManager();
  ASSERT_TRUE(wm);
  auto other = test::ChildProcess::spawn({"sleep", "120"});
  ASSERT_TRUE(other);

  auto opened = xcb::connect(server->display());
  ASSERT_TRUE(opened);
  xcb_connection_t* c = opened->connection.get();
  xcb_screen_t* screen = xcb::screenOf(c, opened->screenNumber);
  xcb_ewmh_connection_t ewmh{};
  ASSERT_TRUE(xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr));

  X11ScreenCaptureAccess access(server->display());
  // Our own named window does not count.
  xcb_map_window(c, createWindow(c, &ewmh, screen, static_cast<std::uint32_t>(::getpid()), "Quorvantis"));
  xcb_flush(c);
  ASSERT_TRUE(test::eventually(
      [&] {
        xcb_ewmh_get_windows_reply_t list{};
        if (!xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, opened->screenNumber),
                                            &list, nullptr)) {
          return false;
        }
        const bool listed = list.windows_len > 0;
        xcb_ewmh_get_windows_reply_wipe(&list);
        return listed;
      },
      kCeiling))
      << "the window manager did not list the window";
  EXPECT_EQ(access.namedForeignWindowOwner(), std::nullopt);

  // Another process's window with an empty name counts.
  xcb_map_window(c, createWindow(c, &ewmh, screen, static_cast<std::uint32_t>(other->pid()), ""));
  xcb_flush(c);
  EXPECT_TRUE(test::eventually(
      [&] { return access.namedForeignWindowOwner() == std::optional<std::string>("sleep"); }, kCeiling));
  xcb_ewmh_connection_wipe(&ewmh);
}

}  // namespace
}  // namespace qv::platform::x11
