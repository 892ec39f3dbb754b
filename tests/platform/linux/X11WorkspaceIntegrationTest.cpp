#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/X11Workspace.h"
#include "runtime/Clock.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/Xvfb.h"

namespace qv::platform::x11 {
namespace {

// A private X server with a small EWMH window manager and a folder of desktop entries in which only
// xlogo has one.
class X11WorkspaceIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (test::findProgram("jwm").empty() || test::findProgram("xlogo").empty() ||
        test::findProgram("xeyes").empty() || test::findProgram("xcalc").empty() ||
        test::findProgram("xdotool").empty()) {
      GTEST_SKIP() << "jwm, x11-apps or xdotool missing";
    }
    wm_ = server_->startWindowManager();
    ASSERT_TRUE(wm_);
    std::filesystem::create_directories(applications());
    std::ofstream(applications() / "org.example.Logo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Logo Viewer\nStartupWMClass=XLogo\n";
    workspace_ = std::make_shared<X11Workspace>(
        X11Workspace::Options{server_->display(), {{applications()}}, "/proc"});
  }

  std::filesystem::path applications() const { return home_.root() / "applications"; }

  // Starts `program` and waits until the window manager lists its window.
  test::ChildProcess startWindow(const std::string& program) {
    auto child = server_->spawn({program});
    EXPECT_TRUE(child);
    const std::int64_t pid = child ? child->pid() : -1;
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& app : workspace_->runningApplications()) {
        if (app.pid == pid) return true;
      }
      return false;
    })) << program
        << " never appeared in the window list";
    return child ? std::move(*child) : test::ChildProcess();
  }

  void activate(const std::string& windowClass) {
    EXPECT_EQ(server_->run({"xdotool", "search", "--class", windowClass, "windowactivate"}), 0);
  }

  test::TempHome home_;
  std::unique_ptr<test::XvfbServer> server_;
  std::optional<test::ChildProcess> wm_;
  std::shared_ptr<X11Workspace> workspace_;
};

TEST_F(X11WorkspaceIntegrationTest, TheActiveWindowsProgramWithItsIdentity) {
  auto logo = startWindow("xlogo");
  auto calc = startWindow("xcalc");
  auto eyes = startWindow("xeyes");  // takes no input focus, so never active
  const double now = wallNow().unixTime();

  activate("XLogo");
  ASSERT_TRUE(test::eventually([&] {
    const auto front = workspace_->frontmostApplication();
    return front && front->pid == logo.pid();
  })) << "xlogo never became the active window";
  auto front = workspace_->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundleID, "org.example.Logo");  // the desktop entry, by StartupWMClass
  EXPECT_EQ(front->name, "Logo Viewer");
  EXPECT_EQ(front->executableName, "xlogo");
  ASSERT_TRUE(front->launchDate);
  EXPECT_NEAR(front->launchDate->unixTime(), now, 120);

  activate("XCalc");
  ASSERT_TRUE(test::eventually([&] {
    const auto app = workspace_->frontmostApplication();
    return app && app->pid == calc.pid();
  })) << "xcalc never became the active window";
  front = workspace_->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundleID, "xcalc");  // no desktop entry: the window class in lower case
  EXPECT_EQ(front->name, "XCalc");
  EXPECT_EQ(front->executableName, "xcalc");

  // One entry per process.
  auto second = startWindow("xlogo");
  int logos = 0;
  for (const auto& app : workspace_->runningApplications())
    logos += app.bundleID == "org.example.Logo" ? 1 : 0;
  EXPECT_EQ(logos, 2);
}

TEST_F(X11WorkspaceIntegrationTest, WithoutADisplayThereIsNothing) {
  X11Workspace nowhere(X11Workspace::Options{":4711", {{applications()}}, "/proc"});
  EXPECT_FALSE(nowhere.frontmostApplication());
  EXPECT_TRUE(nowhere.runningApplications().empty());
}

}  // namespace
}  // namespace qv::platform::x11
