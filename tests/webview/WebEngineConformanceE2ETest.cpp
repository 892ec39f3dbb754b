// What Qt WebEngine reports for the page events the login flow relies on, as QtWebPage translates them,
// against the stand-in over TLS trusted through a private NSS database. The login's hosts are addressed
// without a port; the engine's host rules send them to the stand-in.
//
// What Qt 6.4 gives, and what surprised:
// - The navigation decision comes before Qt's load start, and one per redirect hop (NavigationTypeRedirect).
// - Qt has no commit signal: the address changes at the commit, after the last redirect. Loading the
//   address already shown changes nothing, so that commit is reported just before its finish.
// - A 404 is a failed load in HttpStatusCodeDomain to Qt; it committed and shows its body.
// - A failure before commit commits an error page of the engine's own unless error pages are off.
// - A load replaced by a new one is not reported at all, not even as stopped.
// - A fragment change asks for no decision and starts no load; only the address changes.
// - Chromium carries a request's extra header fields along every redirect hop and asks the request
//   interceptor only once per request.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/StandinBackend.h"
#include "support/WebEngineTestEnv.h"
#include "webview/QtWebPage.h"

// Chromium runs inside this process (the browser side and the network service of the web engine) without
// the sanitizers: its own allocator pairs and the objects it keeps until exit are none of ours. Qt's
// painting threads and fontconfig's cache as in the other Qt tests.
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6WebEngineCore.so\nrace:libQt6Core.so\nrace:libQt6Gui.so\n";
}

namespace qv {
namespace {

using nlohmann::json;

// One setup per program: Chromium starts once, and the QApplication lives for the whole run.
struct World {
  std::unique_ptr<test::StandinBackend> standin;  // every test host, told apart by the Host header
  std::unique_ptr<test::WebEngineTestEnv> env;
  QApplication* app = nullptr;
  std::string skip;  // why the tests cannot run here
};

World& world() {
  static World* w = [] {
    auto* world = new World();
    std::string why;
    world->standin = test::StandinBackend::start(&why);
    if (!world->standin) {
      world->skip = "stand-in backend: " + why;
      return world;
    }
    test::WebEngineTestEnv::Options options;
    options.caFiles = {world->standin->caFile()};
    options.port = world->standin->port();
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
    events.push_back(std::string(error.cancelled ? "cancelled" : "fail") +
                     (provisional ? " provisional" : "") + " " + error.domain + " " +
                     std::to_string(error.code));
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
    ASSERT_TRUE(standin().reset());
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

  static test::StandinBackend& standin() { return *world().standin; }

  // An address on one of the stand-in's hosts on the default port, as the login's pages are addressed;
  // the engine's host rules send it to the stand-in.
  static std::string at(const std::string& host, const std::string& pathAndQuery) {
    return "https://" + host + pathAndQuery;
  }
  static void redirect(const std::string& path, const std::string& to) {
    ASSERT_TRUE(standin().script({{"path", path}, {"status", 302}, {"headers", {{"Location", to}}}}));
  }
  // The stand-in's journal entries for `path`.
  static std::vector<json> requestsFor(const std::string& path) { return standin().entriesFor(path); }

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

using Host = test::StandinBackend;

TEST_F(WebEngineConformance, PlainLoadIsDecidedCommittedAndFinished) {
  const std::string url = at(Host::kWebClientHost, "/_test/plain");
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(300);
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"decide " + url, "commit " + url, "finish " + url}))
      << recorder_->dump();
  EXPECT_EQ(page_->currentUrl(), url);
}

// The value of header `name` in a journal entry of the stand-in, or "" without one.
std::string header(const json& entry, const std::string& name) {
  for (const auto& [key, value] : entry.at("headers").items()) {
    if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) {
      return value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  return "";
}

TEST_F(WebEngineConformance, RedirectChainIsDecidedPerHopAndCommitsOnceWithHeadersOnlyAtTheOrigin) {
  // backend -> identity provider -> backend -> web client. The header fields go to the backend's
  // requests only, the redirect back to it included. Chromium itself would carry them along every hop.
  const std::string start = at(Host::kApiHost, "/r1");
  const std::string hop2 = at(Host::kIdpHost, "/r2");
  const std::string hop3 = at(Host::kApiHost, "/r3");
  const std::string end = at(Host::kWebClientHost, "/_test/plain");
  redirect("/r1", hop2);
  redirect("/r2", hop3);
  redirect("/r3", end);
  load(start, {{"Authorization", "Bearer origin-only"}, {"X-Client", "quorvantis"}});
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(300);
  EXPECT_EQ(recorder_->decisions(), (std::vector<std::string>{start, hop2, hop3, end})) << recorder_->dump();
  EXPECT_EQ(recorder_->outcomes(), (std::vector<std::string>{"commit " + end, "finish " + end}))
      << recorder_->dump();

  struct Expected {
    std::string path;
    std::string host;
    bool carriesHeaders;
  };
  const std::vector<Expected> table = {{"/r1", Host::kApiHost, true},
                                       {"/r2", Host::kIdpHost, false},
                                       {"/r3", Host::kApiHost, true},
                                       {"/_test/plain", Host::kWebClientHost, false}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.path);
    const auto requests = requestsFor(row.path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].value("host", ""), row.host);
    EXPECT_EQ(header(requests[0], "Authorization"), row.carriesHeaders ? "Bearer origin-only" : "");
    EXPECT_EQ(header(requests[0], "X-Client"), row.carriesHeaders ? "quorvantis" : "");
  }
}

TEST_F(WebEngineConformance, FailedHostLookupFailsBeforeCommitAndIsNotCancelled) {
  const std::string url = "https://nowhere.invalid/login";
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(500);
  EXPECT_EQ(recorder_->decisions(), (std::vector<std::string>{url}));
  // Chromium's net::ERR_NAME_NOT_RESOLVED; no error page of the engine's own commits.
  EXPECT_EQ(recorder_->outcomes(), (std::vector<std::string>{"fail provisional ConnectionErrorDomain -105"}))
      << recorder_->dump();
  ASSERT_EQ(recorder_->errors.size(), 1u);
  EXPECT_FALSE(recorder_->errors[0].cancelled);
  // The student reads a sentence, not the engine's code.
  EXPECT_EQ(recorder_->errors[0].description,
            "Login-sidens server kunne ikke findes. Tjek netværket og prøv igen.");
}

TEST_F(WebEngineConformance, CertificateFromAnUntrustedAuthorityIsRefused) {
  // Surprise: with --host-rules Chromium checks the certificate against the mapped address (127.0.0.1),
  // not the host name of the page; a name the certificate lacks would pass. An unknown authority does not.
  test::StandinBackend::Options options;
  options.untrustedCertificate = true;
  std::string why;
  auto rogue = test::StandinBackend::start(options, &why);
  ASSERT_TRUE(rogue) << why;
  load(rogue->baseUrl() + "/_test/plain");
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(300);
  ASSERT_EQ(recorder_->outcomes().size(), 1u) << recorder_->dump();
  EXPECT_EQ(recorder_->outcomes()[0].rfind("fail provisional CertificateErrorDomain ", 0), 0u)
      << recorder_->dump();
  ASSERT_EQ(recorder_->errors.size(), 1u);
  EXPECT_EQ(recorder_->errors[0].description.rfind("Login-siden kan ikke vises, fordi dens certifikat", 0),
            0u)
      << recorder_->errors[0].description;
  EXPECT_TRUE(rogue->journal().empty());
}

TEST_F(WebEngineConformance, LoadReplacedByANewLoadReportsNoFailure) {
  const std::string slow = at(Host::kWebClientHost, "/_test/slow?ms=20000");
  const std::string plain = at(Host::kWebClientHost, "/_test/plain");
  load(slow);
  ASSERT_TRUE(waitFor([&] { return !requestsFor("/_test/slow").empty(); }))
      << "the slow request never reached the stand-in";
  load(plain);
  ASSERT_TRUE(waitFor([&] { return recorder_->has("finish") || recorder_->has("fail "); }))
      << recorder_->dump();
  settle(500);
  // Surprise: Qt reports nothing at all for the replaced load (its abort is folded into the new load,
  // which Qt sees as the same load going on), so the coordinator hears no failure, cancelled or not.
  EXPECT_EQ(recorder_->decisions(), (std::vector<std::string>{slow, plain}));
  EXPECT_EQ(recorder_->outcomes(), (std::vector<std::string>{"commit " + plain, "finish " + plain}))
      << recorder_->dump();
}

TEST_F(WebEngineConformance, NotFoundWithABodyCommitsAndFinishes) {
  const std::string url = at(Host::kWebClientHost, "/_test/missing");
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(300);
  // Qt reports a failed load in HttpStatusCodeDomain; for the login it is a page like any other.
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"decide " + url, "commit " + url, "finish " + url}))
      << recorder_->dump();
  EXPECT_EQ(evaluate("document.getElementById('notFound').textContent").toString(), "404");
}

TEST_F(WebEngineConformance, SameDocumentNavigationReportsNothing) {
  const std::string url = at(Host::kWebClientHost, "/_test/fragment");
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  recorder_->events.clear();
  // Surprise: Qt asks no navigation decision for a fragment change, whether a link, a script or a load
  // makes it; only the address changes. The coordinator hears nothing and the page stays as it is.
  evaluate("document.getElementById('fragmentLink').click(); 1");
  ASSERT_TRUE(waitFor([&] { return page_->currentUrl() == url + "#part2"; }))
      << page_->currentUrl().value_or("");
  evaluate("goFragment('part3'); 1");
  ASSERT_TRUE(waitFor([&] { return page_->currentUrl() == url + "#part3"; }))
      << page_->currentUrl().value_or("");
  load(url + "#other");
  ASSERT_TRUE(waitFor([&] { return page_->currentUrl() == url + "#other"; }))
      << page_->currentUrl().value_or("");
  settle(500);
  EXPECT_EQ(recorder_->events, std::vector<std::string>{}) << recorder_->dump();
}

TEST_F(WebEngineConformance, KilledRendererIsReportedAndTheNextLoadWorks) {
  const std::string url = at(Host::kWebClientHost, "/_test/plain");
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  const qint64 pid = page_->rendererPid();
  ASSERT_GT(pid, 0);
  recorder_->events.clear();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return recorder_->has("terminated"); })) << recorder_->dump();
  settle(300);
  EXPECT_EQ(recorder_->events, std::vector<std::string>{"terminated"}) << recorder_->dump();
  // The same address again: Qt's address does not change, so the commit is reported with the finish.
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  settle(300);
  EXPECT_EQ(recorder_->events,
            (std::vector<std::string>{"terminated", "decide " + url, "commit " + url, "finish " + url}))
      << recorder_->dump();
}

const QString kReadFieldFlags =
    "(function(){var i=document.getElementById('%1');return [i.getAttribute('autocomplete'),"
    "i.getAttribute('autocorrect'),i.getAttribute('autocapitalize'),i.getAttribute('spellcheck')].join(',');}"
    ")()";

TEST_F(WebEngineConformance, FieldsOfferNoSavedInputInTheMainFrame) {
  const QByteArray html =
      "<html><body><form id=f><input id=a name=user><input id=p type=password></form>"
      "<iframe id=sub srcdoc='<input id=s>'></iframe></body></html>";
  load("data:text/html;charset=utf-8," + QUrl::toPercentEncoding(html).toStdString());
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  ASSERT_EQ(recorder_->outcomes().size(), 2u) << recorder_->dump();
  EXPECT_EQ(evaluate("document.getElementById('f').getAttribute('autocomplete')").toString(), "off");
  EXPECT_EQ(evaluate(kReadFieldFlags.arg("a")).toString(), "off,off,off,false");
  EXPECT_EQ(evaluate(kReadFieldFlags.arg("p")).toString(), "off,off,off,false");
  // Main frame only: the frame's own field keeps what its page gave it.
  EXPECT_EQ(evaluate("document.getElementById('sub').contentDocument.getElementById('s')"
                     ".getAttribute('autocomplete')")
                .toString(),
            "");
}

TEST_F(WebEngineConformance, FieldsAddedAfterLoadOfferNoSavedInput) {
  load(at(Host::kWebClientHost, "/_test/late-input?ms=300"));
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  ASSERT_TRUE(waitFor([&] { return evaluate("!!document.getElementById('lateInput')").toBool(); }));
  EXPECT_TRUE(waitFor(
      [&] { return evaluate(kReadFieldFlags.arg("lateInput")).toString() == "off,off,off,false"; }, 30))
      << evaluate(kReadFieldFlags.arg("lateInput")).toString().toStdString();
}

TEST_F(WebEngineConformance, PageRequestsAreRefused) {
  load(at(Host::kWebClientHost, "/_test/plain"));
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  struct Case {
    const char* script;
    const char* answer;
  };
  // Each answers at once: a dialog that waited for the student would never return here.
  const std::vector<Case> table = {
      {"alert('x'); 'alerted'", "alerted"},
      {"String(confirm('x'))", "false"},
      {"String(prompt('x', 'given'))", "null"},
      {"String(window.open('https://example.invalid/'))", "null"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(evaluate(row.script).toString().toStdString(), row.answer);
  }
}

TEST_F(WebEngineConformance, NothingOfAPageSurvivesIt) {
  const std::string url = at(Host::kWebClientHost, "/_test/plain");
  load(url);
  ASSERT_TRUE(waitFor([&] { return settled(); })) << recorder_->dump();
  evaluate("document.cookie = 'kept=1; max-age=3600'; localStorage.setItem('kept', '1'); 1");
  ASSERT_EQ(evaluate("document.cookie").toString(), "kept=1");

  // A second page, at the same time and after the first is gone, starts empty.
  auto second = makeQtWebPage(nullptr);
  auto secondQtPage = [&] { return static_cast<QWebEngineView*>(second->widget())->page(); };
  EXPECT_TRUE(secondQtPage()->profile()->isOffTheRecord());
  EXPECT_NE(secondQtPage()->profile(), qtPage()->profile());
  page_.reset();
  URLRequest request;
  request.url = url;
  second->load(request);
  ASSERT_TRUE(waitFor(
      [&] { return secondQtPage()->url().toString().toStdString() == url && !secondQtPage()->isLoading(); }));
  QVariant stored;
  bool done = false;
  secondQtPage()->runJavaScript("document.cookie + '|' + localStorage.getItem('kept')",
                                [&](const QVariant& value) {
                                  stored = value;
                                  done = true;
                                });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(stored.toString(), "|null");
}

}  // namespace
}  // namespace qv
