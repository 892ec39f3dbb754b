#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/shape.h>

#include <atomic>
#include <functional>

#include "platform/linux/X11Workspace.h"
#include "runtime/SerialQueue.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

// A browser stand-in (xlogo) covers the screen under a window manager; the test's own windows try to take
// the front with the input focus while the student could not see or use them.
class X11FrontRuleIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (const auto missing = test::missingProgram({"jwm", "xlogo", "xcalc", "xdotool"}); !missing.empty())
      GTEST_SKIP() << missing << " missing";
    wm_ = server_->startWindowManager();
    ASSERT_TRUE(wm_);
    painter_ = test::XcbPainter::connect(server_->display());
    ASSERT_TRUE(painter_);
    workspace_ = std::make_shared<X11Workspace>(
        X11Workspace::Options{server_->display(), std::vector<std::filesystem::path>{}, "/proc", "/nowhere"});
  }

  std::optional<std::int64_t> frontPid() {
    const auto front = workspace_->frontmostApplication();
    return front ? std::optional<std::int64_t>(front->pid) : std::nullopt;
  }

  // A window of this process at (x, y) on the root, not managed, mapped and given the input focus.
  xcb_window_t focusedWindow(int x, int y, int width, int height,
                             std::uint16_t windowClass = XCB_WINDOW_CLASS_INPUT_OUTPUT,
                             const std::function<void(xcb_window_t)>& before = {}) {
    xcb_connection_t* c = painter_->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t inputOutput[] = {0x00FF00, 1};
    const std::uint32_t inputOnly[] = {1};
    const bool drawn = windowClass == XCB_WINDOW_CLASS_INPUT_OUTPUT;
    xcb_create_window(c, drawn ? XCB_COPY_FROM_PARENT : 0, window, painter_->root(),
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0, windowClass,
                      XCB_COPY_FROM_PARENT,
                      drawn ? XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT : XCB_CW_OVERRIDE_REDIRECT,
                      drawn ? inputOutput : inputOnly);
    if (before) before(window);
    xcb_map_window(c, window);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, window, XCB_CURRENT_TIME);
    painter_->sync();
    windows_.push_back(window);
    return window;
  }

  void dropWindows() {
    for (const xcb_window_t window : windows_) xcb_destroy_window(painter_->get(), window);
    windows_.clear();
    painter_->sync();
  }

  test::TempHome home_;
  std::unique_ptr<test::XvfbServer> server_;
  std::optional<test::ChildProcess> wm_;
  std::unique_ptr<test::XcbPainter> painter_;
  std::shared_ptr<X11Workspace> workspace_;
  std::vector<xcb_window_t> windows_;
};

TEST_F(X11FrontRuleIntegrationTest, AFocusNobodySeesLeavesTheFrontToTheWindowTheStudentSees) {
  auto browser = server_->spawn({"xlogo", "-geometry", "1280x800+0+0"});
  ASSERT_TRUE(browser);
  EXPECT_EQ(server_->run({"xdotool", "search", "--sync", "--class", "XLogo", "windowactivate", "--sync"}), 0);
  ASSERT_TRUE(test::eventually([&] { return frontPid() == browser->pid(); })) << "xlogo never came in front";
  const std::int64_t self = getpid();
  xcb_connection_t* c = painter_->get();

  struct Case {
    const char* name;
    std::function<void()> make;
    std::int64_t front;
  };
  const std::vector<Case> cases = {
      {"a seen window holding the focus is in front", [&] { focusedWindow(100, 100, 300, 200); }, self},
      {"a 1x1 override-redirect window", [&] { focusedWindow(5, 5, 1, 1); }, browser->pid()},
      {"a window thinner than the rule's smallest side", [&] { focusedWindow(100, 100, 600, 8); },
       browser->pid()},
      {"a window off the screen", [&] { focusedWindow(3000, 3000, 300, 200); }, browser->pid()},
      {"a window mostly off the screen", [&] { focusedWindow(-290, -190, 300, 200); }, browser->pid()},
      {"an input-only window", [&] { focusedWindow(100, 100, 300, 200, XCB_WINDOW_CLASS_INPUT_ONLY); },
       browser->pid()},
      {"a window shaped to nothing",
       [&] {
         focusedWindow(100, 100, 300, 200, XCB_WINDOW_CLASS_INPUT_OUTPUT, [&](xcb_window_t w) {
           xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, w, 0,
                                0, 0, nullptr);
         });
       },
       browser->pid()},
      {"a window under the browser",
       [&] {
         const xcb_window_t w = focusedWindow(100, 100, 300, 200);
         const std::uint32_t below = XCB_STACK_MODE_BELOW;
         xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
         painter_->sync();
       },
       browser->pid()},
      {"a transparent window while a compositing manager runs",
       [&] {
         const xcb_window_t owner = painter_->showWindow(0, 0, 1, 1, 0);
         windows_.push_back(owner);
         xcb_set_selection_owner(c, owner, painter_->atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
         const std::uint32_t clear = 0;
         focusedWindow(100, 100, 300, 200, XCB_WINDOW_CLASS_INPUT_OUTPUT, [&](xcb_window_t w) {
           xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, painter_->atom("_NET_WM_WINDOW_OPACITY"),
                               XCB_ATOM_CARDINAL, 32, 1, &clear);
         });
       },
       browser->pid()},
      {"a transparent window with nothing to make it so",
       [&] {
         const std::uint32_t clear = 0;
         focusedWindow(100, 100, 300, 200, XCB_WINDOW_CLASS_INPUT_OUTPUT, [&](xcb_window_t w) {
           xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, painter_->atom("_NET_WM_WINDOW_OPACITY"),
                               XCB_ATOM_CARDINAL, 32, 1, &clear);
         });
       },
       self},
      {"the focus gone with its unmapped window",
       [&] {
         const xcb_window_t w = focusedWindow(100, 100, 300, 200);
         xcb_unmap_window(c, w);
         painter_->sync();
       },
       browser->pid()},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testCase.make();
    EXPECT_EQ(frontPid(), testCase.front);
    dropWindows();
  }
}

TEST_F(X11FrontRuleIntegrationTest, WithoutASeenFocusTheWindowUnderThePointerOrOverMostOfTheScreenIsInFront) {
  auto browser = server_->spawn({"xlogo", "-geometry", "1280x800+0+0"});
  ASSERT_TRUE(browser);
  EXPECT_EQ(server_->run({"xdotool", "search", "--sync", "--class", "XLogo"}), 0);
  auto calc = server_->spawn({"xcalc", "-geometry", "+900+400"});
  ASSERT_TRUE(calc);
  EXPECT_EQ(server_->run({"xdotool", "search", "--sync", "--class", "XCalc"}), 0);
  focusedWindow(5, 5, 1, 1);
  const auto movePointer = [&](int x, int y) {
    EXPECT_EQ(server_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
  };

  struct Case {
    const char* name;
    int x, y;
    std::int64_t front;
  };
  const std::vector<Case> cases = {{"the pointer over the small window", 960, 500, calc->pid()},
                                   {"the pointer over the covering window", 200, 200, browser->pid()}};
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    movePointer(testCase.x, testCase.y);
    EXPECT_TRUE(test::eventually([&] { return frontPid() == testCase.front; }));
  }
  // Nobody holds the focus: what is seen still decides.
  xcb_set_input_focus(painter_->get(), XCB_INPUT_FOCUS_NONE, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  painter_->sync();
  EXPECT_EQ(frontPid(), browser->pid());

  // Without a window manager (whose focus follows the pointer here) the pointer alone moves the front,
  // and a watcher is told.
  wm_->stop();
  wm_.reset();
  focusedWindow(5, 5, 1, 1);
  auto queue = SerialQueue::make("front-rule-pointer");
  std::atomic<int> told{0};
  ASSERT_TRUE(workspace_->watchFront(queue, [&] { ++told; }));
  ASSERT_TRUE(test::eventually([&] {
    movePointer(960, 500);
    movePointer(200, 200);
    return told > 0;
  })) << "the watch never saw the pointer move";
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    queue->sync([] {});
    const int before = told;
    movePointer(testCase.x, testCase.y);
    EXPECT_TRUE(test::eventually([&] { return told > before && frontPid() == testCase.front; }))
        << "a pointer move was not told";
  }
  workspace_->unwatchFront();
}

// A watcher learns of a front window that changed without any focus moving: the window holding the focus
// sunk under a covering one.
TEST_F(X11FrontRuleIntegrationTest, AFrontWatchIsToldWhenTheFocusedWindowIsCovered) {
  auto browser = server_->spawn({"xlogo", "-geometry", "1280x800+0+0"});
  ASSERT_TRUE(browser);
  EXPECT_EQ(server_->run({"xdotool", "search", "--sync", "--class", "XLogo"}), 0);
  xcb_connection_t* c = painter_->get();
  const xcb_window_t own = focusedWindow(100, 100, 300, 200);
  ASSERT_TRUE(test::eventually([&] { return frontPid() == getpid(); }));
  auto queue = SerialQueue::make("front-rule-watch");
  std::atomic<int> told{0};
  ASSERT_TRUE(workspace_->watchFront(queue, [&] { ++told; }));
  // Once the watch is there, a focus moved away and back is told.
  ASSERT_TRUE(test::eventually([&] {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, own, XCB_CURRENT_TIME);
    painter_->sync();
    return told > 0;
  }));
  queue->sync([] {});
  const int before = told;
  const std::uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(c, own, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  painter_->sync();
  EXPECT_TRUE(test::eventually([&] { return told > before; })) << "the covered focus was not told";
  EXPECT_EQ(frontPid(), browser->pid());
  workspace_->unwatchFront();
}

}  // namespace
}  // namespace qv::platform::x11
