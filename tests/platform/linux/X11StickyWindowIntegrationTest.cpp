// A window made sticky before it is mapped, on a private Xvfb: the properties the window manager reads at map
// time, and, under jwm, the window staying on screen while the desktop changes.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/X11StickyWindow.h"
#include "platform/linux/XcbHandles.h"
#include "support/Eventually.h"
#include "support/XcbQueries.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

using test::XvfbServer;

constexpr double kStickyCeiling = 60;

std::vector<std::string> stateNames(xcb_connection_t* c, xcb_window_t window) {
  std::vector<std::string> names;
  for (const auto state : test::property32(c, window, "_NET_WM_STATE", XCB_ATOM_ATOM)) {
    xcb::Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(c, xcb_get_atom_name(c, state), nullptr));
    if (reply)
      names.emplace_back(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Display {
  std::unique_ptr<XvfbServer> server;
  xcb::Connection connection;
  xcb_screen_t* screen = nullptr;

  xcb_connection_t* get() const { return connection.get(); }

  xcb_window_t createWindow(std::int16_t x) {
    const xcb_window_t window = xcb_generate_id(get());
    xcb_create_window(get(), XCB_COPY_FROM_PARENT, window, screen->root, x, 10, 60, 60, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_flush(get());
    return window;
  }
};

// Null with the reason in `why` when there is no X server to test on.
std::unique_ptr<Display> openDisplay(std::string& why) {
  auto display = std::make_unique<Display>();
  display->server = XvfbServer::start(&why);
  if (!display->server) return nullptr;
  auto opened = xcb::connect(display->server->display());
  if (!opened) {
    why = "cannot connect to Xvfb";
    return nullptr;
  }
  display->connection = std::move(opened->connection);
  display->screen = xcb::screenOf(display->get(), opened->screenNumber);
  return display;
}

TEST(X11StickyWindowIntegrationTest, TheUnmappedWindowAsksForEveryDesktopAndKeepsItsOtherStates) {
  std::string why;
  auto x = openDisplay(why);
  if (!x) GTEST_SKIP() << why;
  xcb_connection_t* c = x->get();

  struct Case {
    const char* name;
    std::vector<std::string> before;
    StickyHints hints;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"a fresh window", {}, {}, {"_NET_WM_STATE_STICKY"}},
      {"every hint",
       {},
       {true, true, true},
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR",
        "_NET_WM_STATE_STICKY"}},
      {"states set earlier stay, none twice",
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_MODAL"},
       {true, false, false},
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_MODAL", "_NET_WM_STATE_STICKY"}},
  };
  std::int16_t at = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const xcb_window_t window = x->createWindow(at += 70);
    std::vector<xcb_atom_t> before;
    for (const auto& name : k.before) before.push_back(test::internAtom(c, name));
    if (!before.empty()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, test::internAtom(c, "_NET_WM_STATE"),
                          XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(before.size()), before.data());
    }
    ASSERT_TRUE(makeStickyBeforeMap(c, window, k.hints));
    // Asked twice (a window shown again): still each state once.
    ASSERT_TRUE(makeStickyBeforeMap(c, window, k.hints));
    EXPECT_EQ(stateNames(c, window), k.after);
    EXPECT_EQ(test::property32(c, window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL),
              std::vector<std::uint32_t>{0xFFFFFFFF});
    EXPECT_FALSE(test::windowViewable(c, window)) << "nothing is mapped on the window's behalf";
  }

  // A connection of its own: the properties are in place once the call returns.
  const xcb_window_t other = x->createWindow(400);
  ASSERT_TRUE(makeStickyBeforeMap(other, StickyHints{}, x->server->display()));
  EXPECT_EQ(stateNames(c, other), std::vector<std::string>{"_NET_WM_STATE_STICKY"});
  EXPECT_EQ(test::property32(c, other, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL),
            std::vector<std::uint32_t>{0xFFFFFFFF});

  // A window that does not exist, a display that cannot be opened, no connection: refused, not crashed.
  EXPECT_FALSE(makeStickyBeforeMap(c, 0x3ffffff, StickyHints{}));
  EXPECT_FALSE(makeStickyBeforeMap(other, StickyHints{}, ":4711"));
  EXPECT_FALSE(makeStickyBeforeMap(nullptr, other, StickyHints{}));
  EXPECT_FALSE(xcb_connection_has_error(c));
}

TEST(X11StickyWindowIntegrationTest, UnderAWindowManagerTheStickyWindowStaysWhenTheDesktopChanges) {
  std::string why;
  auto x = openDisplay(why);
  if (!x) GTEST_SKIP() << why;
  if (const auto missing = test::missingProgram({"jwm", "xdotool"}); !missing.empty())
    GTEST_SKIP() << missing << " missing";
  auto wm = x->server->startWindowManager();
  ASSERT_TRUE(wm);
  xcb_connection_t* c = x->get();
  const xcb_window_t root = x->screen->root;
  ASSERT_TRUE(test::eventually(
      [&] { return !test::property32(c, root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty(); },
      kStickyCeiling))
      << "jwm did not come up";

  const xcb_window_t sticky = x->createWindow(100);
  const xcb_window_t plain = x->createWindow(200);
  ASSERT_TRUE(makeStickyBeforeMap(c, sticky, StickyHints{true, true, true}));
  xcb_map_window(c, sticky);
  xcb_map_window(c, plain);
  xcb_flush(c);
  ASSERT_TRUE(test::eventually(
      [&] { return test::windowViewable(c, sticky) && test::windowViewable(c, plain); }, kStickyCeiling));

  const auto desktops = test::property32(c, root, "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL);
  if (desktops.empty() || desktops[0] < 2) GTEST_SKIP() << "the window manager has a single desktop";
  ASSERT_EQ(x->server->run({"xdotool", "set_desktop", "1"}), 0);
  // The plain window leaving the screen shows that the switch has happened.
  ASSERT_TRUE(test::eventually([&] { return !test::windowViewable(c, plain); }, kStickyCeiling))
      << "the window manager kept a window of another desktop on screen";
  EXPECT_TRUE(test::windowViewable(c, sticky));
  EXPECT_EQ(test::property32(c, sticky, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL),
            std::vector<std::uint32_t>{0xFFFFFFFF});
  const auto states = stateNames(c, sticky);
  EXPECT_TRUE(std::find(states.begin(), states.end(), "_NET_WM_STATE_STICKY") != states.end());
}

}  // namespace
}  // namespace qv::platform::x11
