// Links that the web engine cannot show itself (a scheme of their own, mailto:) clicked on a login page
// by a real pointer under Xvfb, where Qt hands such addresses to the desktop (xdg-open) unless the page
// refuses them. A stand-in xdg-open first on PATH records every call it gets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPoint>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/StandinBackend.h"
#include "support/TestHome.h"
#include "support/WebEngineTestEnv.h"
#include "support/Xvfb.h"
#include "webview/QtWebPage.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kLinksPage =
    "https://" + std::string(test::StandinBackend::kWebClientHost) + "/_test/links";

// One desktop per program: Chromium starts once, and the QApplication lives for the whole run.
struct LinksDesktop {
  std::unique_ptr<test::StandinBackend> standin;
  std::unique_ptr<test::WebEngineTestEnv> env;
  std::unique_ptr<test::XvfbServer> xvfb;
  std::unique_ptr<test::TempFolder> bin;  // the stand-in xdg-open
  std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
  QApplication* app = nullptr;
  std::string skip;  // why the tests cannot run here

  fs::path openerRecord() const { return bin->path() / "xdg-open-calls"; }
};

LinksDesktop& linksDesktop() {
  static LinksDesktop* d = [] {
    auto* desktop = new LinksDesktop();
    std::string why;
    for (const char* tool : {"Xvfb", "xdotool"}) {
      if (test::findProgram(tool).empty()) {
        desktop->skip = std::string(tool) + " is not installed";
        return desktop;
      }
    }
    desktop->standin = test::StandinBackend::start(&why);
    if (!desktop->standin) {
      desktop->skip = "stand-in backend: " + why;
      return desktop;
    }
    desktop->env =
        test::WebEngineTestEnv::make({{desktop->standin->caFile()}, desktop->standin->port()}, &why);
    if (!desktop->env) {
      desktop->skip = "web engine environment: " + why;
      return desktop;
    }
    desktop->xvfb = test::XvfbServer::start(&why);
    if (!desktop->xvfb) {
      desktop->skip = "Xvfb: " + why;
      return desktop;
    }
    desktop->bin = std::make_unique<test::TempFolder>("qv-opener");
    const fs::path opener = desktop->bin->path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << desktop->openerRecord().string()
                          << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    auto set = [desktop](const char* name, const std::string& value) {
      desktop->scoped.push_back(std::make_unique<test::ScopedEnv>(name, value));
    };
    set("PATH", desktop->bin->path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    // The desktop's own platform: the offscreen one opens no address at all.
    set("QT_QPA_PLATFORM", "xcb");
    set("DISPLAY", desktop->xvfb->display());
    static int argc = 1;
    static char name[] = "LoginPageLinksE2ETest";
    static char* argv[] = {name, nullptr};
    desktop->app = new QApplication(argc, argv);
    return desktop;
  }();
  return *d;
}

bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  QDeadlineTimer deadline(seconds * 1000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

void pumpFor(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

class LinkEvents final : public WebPageEvents {
 public:
  void decidePolicy(const std::optional<std::string>& target) override {
    events.push_back("decide " + target.value_or("none"));
  }
  void didCommit() override { events.push_back("commit"); }
  void didFinish() override { events.push_back("finish"); }
  void didFail(const WebPageError& error, bool provisional) override {
    events.push_back(std::string(error.cancelled ? "cancelled" : "fail") +
                     (provisional ? " provisional " : " ") + error.domain + " " + std::to_string(error.code));
    failures.push_back(error);
  }
  void contentProcessTerminated() override { events.push_back("terminated"); }

  bool has(const std::string& prefix) const {
    for (const auto& e : events) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& e : events) out += "  " + e + "\n";
    return out;
  }

  std::vector<std::string> events;
  std::vector<WebPageError> failures;
};

class LoginPageLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!linksDesktop().skip.empty()) GTEST_SKIP() << linksDesktop().skip;
    ASSERT_TRUE(linksDesktop().standin->reset());
    fs::remove(linksDesktop().openerRecord());
    page_ = makeQtWebPage(nullptr);
    page_->setEvents(&events_);
    page_->widget()->setGeometry(0, 0, 600, 500);
    page_->widget()->show();
    URLRequest request;
    request.url = kLinksPage;
    page_->load(request);
    ASSERT_TRUE(pumpUntil([&] { return events_.has("finish") || events_.has("fail"); })) << events_.dump();
    ASSERT_TRUE(events_.has("finish")) << events_.dump();
    events_.events.clear();
  }
  void TearDown() override {
    if (page_) page_->setEvents(nullptr);
    page_.reset();
  }

  // A click of the pointer, as the student's, at `point` of the page.
  void click(QPoint point) {
    const QPoint at = page_->widget()->mapToGlobal(point);
    const auto status = linksDesktop().xvfb->run(
        {"xdotool", "mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    ASSERT_TRUE(status && *status == 0);
  }

  std::unique_ptr<QtWebPage> page_;
  LinkEvents events_;
};

TEST_F(LoginPageLinks, LinksToOtherProgramsStartNothingAndFailTheNavigation) {
  struct Case {
    const char* name;
    QPoint point;  // inside the link's band
  };
  const std::vector<Case> cases = {
      {"a scheme of its own", {300, 100}},
      {"mailto", {300, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.events.clear();
    events_.failures.clear();
    ASSERT_NO_FATAL_FAILURE(click(c.point));
    ASSERT_TRUE(pumpUntil([&] { return events_.has("fail") || events_.has("cancelled"); }, 30))
        << "the click led nowhere:\n"
        << events_.dump();
    pumpFor(1500);
    // The flow hears of a failed navigation, which it shows as such; the page stays where it was.
    ASSERT_EQ(events_.failures.size(), 1u) << events_.dump();
    EXPECT_FALSE(events_.failures[0].cancelled) << events_.dump();
    EXPECT_EQ(events_.failures[0].description,
              "Linket kan ikke åbnes under login: det hører til et andet program.");
    EXPECT_FALSE(events_.has("commit")) << events_.dump();
    EXPECT_EQ(page_->currentUrl(), kLinksPage);
  }
  EXPECT_FALSE(fs::exists(linksDesktop().openerRecord()))
      << "handed to the desktop: " << test::readFile(linksDesktop().openerRecord());
}

}  // namespace
}  // namespace qv
