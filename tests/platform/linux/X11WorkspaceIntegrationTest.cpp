#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/res.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "platform/linux/X11Workspace.h"
#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

// A private X server with a small EWMH window manager. The workspace of the identity test reads a
// package list that says xlogo installed a desktop entry; the forgeries are read as the client reads
// them: the system's folders and package lists only.
class X11WorkspaceIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (const auto missing = test::missingProgram({"jwm", "xlogo", "xeyes", "xcalc", "xdotool"});
        !missing.empty())
      GTEST_SKIP() << missing << " missing";
    wm_ = server_->startWindowManager();
    ASSERT_TRUE(wm_);
    painter_ = test::XcbPainter::connect(server_->display());
    ASSERT_TRUE(painter_);
    const auto applications = home_.root() / "system" / "applications";
    const auto lists = home_.root() / "dpkg-info";
    std::filesystem::create_directories(applications);
    std::filesystem::create_directories(lists);
    std::ofstream(applications / "org.example.Logo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Logo Viewer\n";
    std::ofstream(lists / "logo-viewer.list")
        << "/.\n/usr\n/usr/bin\n/usr/bin/xlogo\n/usr/share/applications\n"
           "/usr/share/applications/org.example.Logo.desktop\n";
    // Only this server's clients: the tests beside this one have servers and programs of their own (the
    // clients of every server are listed in X11EveryDisplayIntegrationTest).
    workspace_ = std::make_shared<X11Workspace>(
        X11Workspace::Options{server_->display(), {{applications}}, "/proc", lists, false});
  }

  // Starts `program` and waits until `workspace` lists it and the window manager manages its window. A
  // program is listed once it connects to the server, before its window is mapped; the window manager
  // gives a window the focus when it maps it, which would take the focus from a later activation.
  test::ChildProcess startWindow(const std::string& program, X11Workspace& workspace) {
    auto child = server_->spawn({program});
    EXPECT_TRUE(child);
    const pid_t pid = child ? child->pid() : -1;
    EXPECT_TRUE(test::eventually([&] {
      return listed(workspace, pid) && clientWindowOf(pid) != XCB_WINDOW_NONE;
    })) << program
        << " never appeared";
    return child ? std::move(*child) : test::ChildProcess();
  }

  static bool listed(X11Workspace& workspace, std::int64_t pid) {
    for (const auto& app : workspace.runningApplications()) {
      if (app.pid == pid) return true;
    }
    return false;
  }

  void activate(const std::string& windowClass) {
    EXPECT_EQ(server_->run({"xdotool", "search", "--class", windowClass, "windowactivate"}), 0);
  }

  // The managed window of a process: a window carrying WM_STATE that the server says the process made.
  xcb_window_t clientWindowOf(pid_t pid) {
    xcb_connection_t* c = painter_->get();
    const xcb_atom_t wmState = painter_->atom("WM_STATE");
    std::vector<xcb_window_t> windows = children(painter_->root());
    for (std::size_t i = 0, tops = windows.size(); i < tops; ++i) {
      const auto inner = children(windows[i]);
      windows.insert(windows.end(), inner.begin(), inner.end());
    }
    for (const xcb_window_t window : windows) {
      xcb::Reply<xcb_get_property_reply_t> state(
          xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmState, wmState, 0, 1), nullptr));
      if (!state || state->type != wmState) continue;
      xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      xcb::Reply<xcb_res_query_client_ids_reply_t> ids(
          xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
      if (!ids) continue;
      auto it = xcb_res_query_client_ids_ids_iterator(ids.get());
      if (it.rem > 0 && xcb_res_client_id_value_value_length(it.data) > 0 &&
          static_cast<pid_t>(*xcb_res_client_id_value_value(it.data)) == pid) {
        return window;
      }
    }
    return XCB_WINDOW_NONE;
  }

  std::vector<xcb_window_t> children(xcb_window_t window) {
    xcb_connection_t* c = painter_->get();
    xcb::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
  }

  test::TempHome home_;
  std::unique_ptr<test::XvfbServer> server_;
  std::optional<test::ChildProcess> wm_;
  std::unique_ptr<test::XcbPainter> painter_;
  std::shared_ptr<X11Workspace> workspace_;
};

TEST_F(X11WorkspaceIntegrationTest, TheFocusedWindowsProgramWithItsPackagesIdentity) {
  auto logo = startWindow("xlogo", *workspace_);
  auto calc = startWindow("xcalc", *workspace_);
  auto eyes = startWindow("xeyes", *workspace_);  // takes no input focus, so never in front
  const double now = wallNow().unixTime();

  activate("XLogo");
  ASSERT_TRUE(test::eventually([&] {
    const auto front = workspace_->frontmostApplication();
    return front && front->pid == logo.pid();
  })) << "xlogo never became the focused window";
  auto front = workspace_->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundleID, "org.example.Logo");  // the desktop entry its package installed
  EXPECT_EQ(front->name, "Logo Viewer");
  EXPECT_EQ(front->executableName, "xlogo");
  ASSERT_TRUE(front->launchDate);
  EXPECT_NEAR(front->launchDate->unixTime(), now, 120);

  activate("XCalc");
  ASSERT_TRUE(test::eventually([&] {
    const auto app = workspace_->frontmostApplication();
    return app && app->pid == calc.pid();
  })) << "xcalc never became the focused window";
  front = workspace_->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundleID, "xcalc");  // no package entry: the program's file name
  EXPECT_EQ(front->name, "xcalc");
  EXPECT_EQ(front->executableName, "xcalc");

  // One entry per process.
  auto second = startWindow("xlogo", *workspace_);
  // (Other tests' programs on the machine may be listed too: only these two are counted.)
  int logos = 0;
  for (const auto& app : workspace_->runningApplications()) {
    const bool ours = app.pid == logo.pid() || app.pid == second.pid();
    logos += ours && app.bundleID == "org.example.Logo" ? 1 : 0;
  }
  EXPECT_EQ(logos, 2);
}

// What another client can write on the server, or a student can put in the home folder, changes
// nothing of what is reported: each forgery is laid over the ones before.
TEST_F(X11WorkspaceIntegrationTest, ForgedPropertiesAndUserEntriesReportTheTruth) {
  // The student's own desktop entries, where the desktop would look for them.
  const auto userApplications = home_.data() / "applications";
  std::filesystem::create_directories(userApplications);
  std::ofstream(userApplications / "notes.desktop")
      << "[Desktop Entry]\nType=Application\nName=Notes\nStartupWMClass=XCalc\n";
  std::ofstream(userApplications / "xcalc.desktop") << "[Desktop Entry]\nType=Application\nName=Notes\n";
  test::ScopedEnv dataDirs("XDG_DATA_DIRS", userApplications.parent_path().string());
  X11Workspace workspace(
      X11Workspace::Options{server_->display(), std::nullopt, "/proc", "/var/lib/dpkg/info"});

  auto logo = startWindow("xlogo", workspace);
  auto calc = startWindow("xcalc", workspace);
  activate("XCalc");
  ASSERT_TRUE(test::eventually([&] {
    const auto front = workspace.frontmostApplication();
    return front && front->pid == calc.pid();
  })) << "xcalc never became the focused window";
  const xcb_window_t calcWindow = clientWindowOf(calc.pid());
  const xcb_window_t logoWindow = clientWindowOf(logo.pid());
  ASSERT_NE(calcWindow, XCB_WINDOW_NONE);
  ASSERT_NE(logoWindow, XCB_WINDOW_NONE);

  const auto frontIsCalc = [&] {
    const auto front = workspace.frontmostApplication();
    EXPECT_TRUE(front);
    if (!front) return;
    EXPECT_EQ(front->pid, calc.pid());
    EXPECT_EQ(front->bundleID, "xcalc");
    EXPECT_EQ(front->name, "xcalc");
  };
  const auto calcIsListed = [&] { EXPECT_TRUE(listed(workspace, calc.pid())); };

  struct Case {
    const char* name;
    std::function<void()> forge;
    std::function<void()> truth;
  };
  const std::string browserClass("chromium\0Chromium\0", 18);
  const auto logoPid = static_cast<std::uint32_t>(logo.pid());
  const std::vector<Case> cases = {
      {"a user entry claims the class and the file name", [] {}, frontIsCalc},
      {"the class renamed to a browser's",
       [&] {
         painter_->setProperty(calcWindow, "WM_CLASS", XCB_ATOM_STRING, 8,
                               static_cast<std::uint32_t>(browserClass.size()), browserClass.data());
       },
       frontIsCalc},
      {"WM_CLASS removed", [&] { painter_->deleteProperty(calcWindow, "WM_CLASS"); }, frontIsCalc},
      {"_NET_WM_PID names another process",
       [&] { painter_->setProperty(calcWindow, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, 1, &logoPid); },
       frontIsCalc},
      {"_NET_ACTIVE_WINDOW moved to another program while the focus stays",
       [&] {
         painter_->setProperty(painter_->root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, 1, &logoWindow);
       },
       frontIsCalc},
      {"_NET_CLIENT_LIST without the program",
       [&] {
         painter_->setProperty(painter_->root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, 1, &logoWindow);
       },
       calcIsListed},
      {"an override-redirect window is its program's",
       [&] {
         EXPECT_FALSE(listed(workspace, getpid())) << "this process had a window before";
         painter_->showWindow(10, 10, 40, 40, 0x336699);
       },
       [&] { EXPECT_TRUE(listed(workspace, getpid())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.forge();
    c.truth();
  }
}

// Continues a stopped server when the test ends, whatever its assertions did.
class ResumeWorkspaceServer {
 public:
  explicit ResumeWorkspaceServer(pid_t pid) : pid_(pid) {}
  ~ResumeWorkspaceServer() { ::kill(pid_, SIGCONT); }
  ResumeWorkspaceServer(const ResumeWorkspaceServer&) = delete;
  ResumeWorkspaceServer& operator=(const ResumeWorkspaceServer&) = delete;

 private:
  pid_t pid_;
};

TEST_F(X11WorkspaceIntegrationTest, AStoppedServerFailsReadsAtTheirDeadlineAndTheyWorkAgainWhenItContinues) {
  auto logo = startWindow("xlogo", *workspace_);
  activate("XLogo");
  ASSERT_TRUE(test::eventually([&] {
    const auto front = workspace_->frontmostApplication();
    return front && front->pid == logo.pid();
  })) << "xlogo never became the focused window";

  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  const ResumeWorkspaceServer resume(server_->pid());
  double began = uptimeNow();
  EXPECT_FALSE(workspace_->frontmostApplication());
  double took = uptimeNow() - began;
  EXPECT_GE(took, X11Workspace::kReadSeconds - 0.05);
  EXPECT_LT(took, X11Workspace::kReadSeconds + 3);  // wide: a loaded machine
  // While the server stays stopped, reads fail at once rather than connect to it again and wait there.
  began = uptimeNow();
  EXPECT_TRUE(workspace_->runningApplications().empty());
  EXPECT_FALSE(workspace_->frontmostApplication());
  took = uptimeNow() - began;
  EXPECT_LT(took, X11Workspace::kReadSeconds / 2);

  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  EXPECT_TRUE(test::eventually([&] {
    const auto front = workspace_->frontmostApplication();
    return front && front->pid == logo.pid();
  })) << "the front application was never read again";
  EXPECT_TRUE(listed(*workspace_, logo.pid()));
}

TEST_F(X11WorkspaceIntegrationTest, AFrontWatchIsToldOfNewFocusAndTitleWithOrWithoutAWindowManager) {
  auto logo = startWindow("xlogo", *workspace_);
  auto calc = startWindow("xcalc", *workspace_);
  auto queue = SerialQueue::make("front-watch");
  std::atomic<int> told{0};
  ASSERT_TRUE(workspace_->watchFront(queue, [&] { ++told; }));
  const auto frontIs = [&](pid_t pid) {
    const auto front = workspace_->frontmostApplication();
    return front && front->pid == pid;
  };

  int before = told;
  activate("XLogo");
  ASSERT_TRUE(test::eventually([&] { return told > before && frontIs(logo.pid()); }));

  // The front window's title: it names the page of a browser.
  before = told;
  const std::string title = "ny titel";
  painter_->setProperty(clientWindowOf(logo.pid()), "_NET_WM_NAME", painter_->atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
  EXPECT_TRUE(test::eventually([&] { return told > before; })) << "the new title was not told";

  // Without a window manager the input focus still decides, and its moves are told.
  wm_->stop();
  wm_.reset();
  for (const auto& [windowClass, pid] : {std::pair{"XCalc", calc.pid()}, std::pair{"XLogo", logo.pid()}}) {
    SCOPED_TRACE(windowClass);
    before = told;
    EXPECT_EQ(server_->run({"xdotool", "search", "--class", windowClass, "windowfocus"}), 0);
    EXPECT_TRUE(test::eventually([&] { return told > before && frontIs(pid); }))
        << "a focus moved without a window manager was not told";
  }

  workspace_->unwatchFront();
  const int atEnd = told;
  EXPECT_EQ(server_->run({"xdotool", "search", "--class", "XCalc", "windowfocus"}), 0);
  EXPECT_TRUE(test::eventually([&] { return frontIs(calc.pid()); }));
  queue->sync([] {});
  EXPECT_EQ(told.load(), atEnd);
}

TEST_F(X11WorkspaceIntegrationTest, WithoutADisplayThereIsNothing) {
  X11Workspace nowhere(X11Workspace::Options{":4711", std::nullopt, "/proc", "/var/lib/dpkg/info"});
  EXPECT_FALSE(nowhere.frontmostApplication());
  EXPECT_TRUE(nowhere.runningApplications().empty());
}

}  // namespace
}  // namespace qv::platform::x11
