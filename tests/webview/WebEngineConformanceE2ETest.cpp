// What Qt WebEngine reports for the page events the login flow relies on, as QtWebPage translates them,
// against the stand-in over TLS trusted through a private NSS database.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/QtSanitizerSuppressions.h"
#include "support/StandinBackend.h"
#include "support/WebEngineTestEnv.h"
#include "webview/QtWebPage.h"

namespace qv {
namespace {

using nlohmann::json;

// One setup per program: Chromium starts once, and the QApplication lives for the whole run.
struct World {
  std::unique_ptr<test::StandinBackend> origin;  // the requests' own origin
  std::unique_ptr<test::StandinBackend> other;   // another origin on the same machine
  std::unique_ptr<test::WebEngineTestEnv> env;
  QApplication* app = nullptr;
  std::string skip;  // why the tests cannot run here
};

World& world() {
  static World* w = [] {
    auto* world = new World();
    std::string why;
    world->origin = test::StandinBackend::start(&why);
    if (world->origin) world->other = test::StandinBackend::start(&why);
    if (!world->origin || !world->other) {
      world->skip = "stand-in backend: " + why;
      return world;
    }
    test::WebEngineTestEnv::Options options;
    options.caFile = world->origin->caFile();
    options.port = world->origin->port();
    world->env = test::WebEngineTestEnv::make(options, &why);
    if (!world->env) {
      world->skip = "web engine environment: " + why;
      return world;
    }
    static int argc = 1;
    static char name[] = "WebEngineConformanceE2ETest";
    static char* argv[] = {name, nullptr};
    world->app = new QApplication(argc, argv);
    return world;
  }();
  return *w;
}

// Runs the event loop until `done` holds; false after `seconds`. Wide: Chromium on a loaded machine.
bool waitFor(const std::function<bool()>& done, int seconds = 60) {
  QDeadlineTimer deadline(seconds * 1000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Runs the event loop for a while, for what must NOT happen.
void settle(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The events as text, with the page's address at the moment of each commit and finish.
class Recorder final : public WebPageEvents {
 public:
  explicit Recorder(const QtWebPage& page) : page_(page) {}

  void decidePolicy(const std::optional<std::string>& target) override {
    events.push_back("decide " + target.value_or("none"));
  }
  void didCommit() override { events.push_back("commit " + page_.currentUrl().value_or("none")); }
  void didFinish() override { events.push_back("finish " + page_.currentUrl().value_or("none")); }
  void didFail(const WebPageError& error, bool provisional) override {
    events.push_back(std::string(error.cancelled ? "cancelled" : "fail") + (provisional ? " provisional" : "") +
                     " " + error.domain + " " + std::to_string(error.code));
    errors.push_back(error);
  }
  void contentProcessTerminated() override { events.push_back("terminated"); }

  bool has(const std::string& prefix) const {
    for (const auto& e : events) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Commits, finishes, failures and ends, without the decisions.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("decide ", 0) != 0) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> decisions() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("decide ", 0) == 0) out.push_back(e.substr(7));
    }
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& e : events) out += "  " + e + "\n";
    return out;
  }

  std::vector<std::string> events;
  std::vector<WebPageError> errors;

 private:
  const QtWebPage& page_;
};

class WebEngineConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world().skip.empty()) GTEST_SKIP() << world().skip;
    ASSERT_TRUE(origin().reset());
    ASSERT_TRUE(other().reset());
    page_ = makeQtWebPage(nullptr);
    recorder_ = std::make_unique<Recorder>(*page_);
    page_->setEvents(recorder_.get());
    page_->widget()->resize(800, 600);
    page_->widget()->show();
  }
  void TearDown() override {
    if (page_) page_->setEvents(nullptr);
    page_.reset();
  }

  static test::StandinBackend& origin() { return *world().origin; }
  static test::StandinBackend& other() { return *world().other; }

  // An HTML page at `path` of `backend`, answered `count` times.
  static void serve(test::StandinBackend& backend, const std::string& path, const std::string& body,
                    int status = 200, int count = 1) {
    ASSERT_TRUE(backend.script({{"path", path}, {"status", status}, {"body", body}, {"count", count}}));
  }
  static void redirect(test::StandinBackend& backend, const std::string& path, const std::string& to) {
    ASSERT_TRUE(backend.script({{"path", path}, {"status", 302}, {"headers", {{"Location", to}}}}));
  }

  void load(const std::string& url, HeaderFields headers = {}) {
    URLRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
    page_->load(request);
  }

  bool settled() const { return recorder_->has("finish") || recorder_->has("fail"); }

  QWebEnginePage* qtPage() const { return static_cast<QWebEngineView*>(page_->widget())->page(); }

  QVariant evaluate(const QString& script) {
    QVariant result;
    bool done = false;
    qtPage()->runJavaScript(script, [&](const QVariant& value) {
      result = value;
      done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done; })) << script.toStdString();
    return result;
  }

  std::unique_ptr<QtWebPage> page_;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(WebEngineConformance, PlainLoadIsDecidedCommittedAndFinished) {
  serve(origin(), "/plain", "plain page");
  const std::string url = origin().baseUrl() + "/plain";
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(300);
  EXPECT_EQ(recorder_->events,
            (std::vector<std::string>{"decide " + url, "commit " + url, "finish " + url}))
      << recorder_->dump();
  EXPECT_EQ(page_->currentUrl(), url);
}

}  // namespace
}  // namespace qv
