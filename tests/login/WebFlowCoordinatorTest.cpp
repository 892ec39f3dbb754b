#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "login/LoginAddresses.h"
#include "login/LoginHandlerTestSupport.h"
#include "login/WebFlowCoordinator.h"
#include "runtime/SerialQueue.h"
#include "support/FakeWebPage.h"

namespace qv {
namespace {

const std::string kStart = "https://api.quorvantis.localhost:8443/login/start?nonce=N0NCE1";
const std::string kStartInLog = "https://api.quorvantis.localhost/login/start?<skjult>";
const std::string kIndex = "https://app.quorvantis.localhost/clientui/index.html";
const std::string kMessage = "https://app.quorvantis.localhost/clientui/message.html?text=Hej";
const std::string kLogin = "https://app.quorvantis.localhost/clientui/login?step=2";
const std::string kLoginInLog = "https://app.quorvantis.localhost/clientui/login?<skjult>";
const std::string kIdp = "https://idp.unilogin.localhost/auth?code=C0DE&state=ST4TE";

URLRequest requestFor(std::optional<std::string> url) {
  URLRequest request;
  request.url = std::move(url);
  return request;
}

// Records what the coordinator tells it; a test may add its own reaction to a navigation.
class RecordingHandler final : public WebFlowHandler {
 public:
  explicit RecordingHandler(WebFlowState initial) : WebFlowHandler(std::move(initial)) {}

  void webViewWillNavigateTo(const std::string& url) override {
    calls.push_back("will " + url);
    if (onWill) onWill(url);
  }
  void webViewDidNavigateTo(const std::string& url) override {
    calls.push_back("did " + url);
    if (onDid) onDid(url);
  }
  void webViewDidFinishLoading(const std::string& url) override { calls.push_back("finished " + url); }

  std::vector<std::string> calls;
  std::function<void(const std::string&)> onWill;
  std::function<void(const std::string&)> onDid;
};

class WebFlowCoordinatorTest : public test::LoginWorld {
 protected:
  void SetUp() override { start(WebFlowState::ready(requestFor(kStart))); }
  void TearDown() override {
    onMain([&] { coordinator_.reset(); });
  }

  // A fresh handler in `state` and a coordinator on the same page.
  void start(WebFlowState state) {
    onMain([&] {
      coordinator_.reset();
      handler_ = std::make_shared<RecordingHandler>(std::move(state));
      publishes_ = 0;
      handler_->addObserver([this] { ++publishes_; });
      coordinator_ = std::make_unique<WebFlowCoordinator>(handler_, page_, *log_, settings_);
    });
  }

  // What the log gained since the last call.
  std::string newLog() {
    const std::string text = log_.text();
    std::string added = text.substr(std::min(seen_, text.size()));
    seen_ = text.size();
    return added;
  }

  std::size_t seen_ = 0;
  // Main queue only, from here on.
  test::FakeWebPage page_;
  std::shared_ptr<RecordingHandler> handler_;
  std::unique_ptr<WebFlowCoordinator> coordinator_;
  int publishes_ = 0;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(WebFlowCoordinatorTest, CreateLoadsTheRequestAsGivenAndLogsItsAddressWithoutTheQuery) {
  URLRequest request = requestFor(kStart);
  request.setHeader("Authorization", "Basic c2VjcmV0");
  request.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
  onMain([&] {
    EXPECT_EQ(page_.events(), coordinator_.get());
    coordinator_->create(request);
    ASSERT_EQ(page_.loads().size(), 1u);
    EXPECT_EQ(page_.loads()[0], request);
    EXPECT_EQ(coordinator_->lastLoadedURL(), kStart);
    EXPECT_FALSE(coordinator_->needsReload());
  });
  const std::string log = newLog();
  EXPECT_TRUE(contains(log, "WebView created, loading " + kStartInLog)) << log;
  EXPECT_FALSE(contains(log, "N0NCE1")) << log;

  start(WebFlowState::loading());
  onMain([&] { coordinator_->create(requestFor(std::nullopt)); });
  EXPECT_TRUE(contains(newLog(), "WebView created, loading ingen"));

  onMain([&] { coordinator_.reset(); });
  EXPECT_EQ(page_.events(), nullptr);
}

TEST_F(WebFlowCoordinatorTest, ReloadRule) {
  enum class Op { create, update, commit, crash };
  struct Step {
    Op op;
    std::optional<std::string> url;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> loads;  // "" for a request without an address
  };
  const std::string foreignIndex = "https://idp.unilogin.localhost/clientui/index.html";
  const std::vector<Case> cases = {
      {"two updates of a new page load it once", {{Op::update, kStart}, {Op::update, kStart}}, {kStart}},
      {"updates with the created page's request load nothing",
       {{Op::create, kStart}, {Op::update, kStart}, {Op::update, kStart}},
       {kStart}},
      {"another address loads once",
       {{Op::create, kStart}, {Op::update, kLogin}, {Op::update, kLogin}},
       {kStart, kLogin}},
      {"after a commit of the index the same request loads again, once",
       {{Op::create, kStart}, {Op::commit, kIndex}, {Op::update, kStart}, {Op::update, kStart}},
       {kStart, kStart}},
      {"the index in another spelling of a web client host",
       {{Op::create, kStart}, {Op::commit, "https://WWW.quorvantis.localhost/"}, {Op::update, kStart}},
       {kStart, kStart}},
      {"the index reached by its own load is no return",
       {{Op::create, kIndex}, {Op::commit, kIndex}, {Op::update, kIndex}},
       {kIndex}},
      {"another page of the web client is no return",
       {{Op::create, kStart}, {Op::commit, kMessage}, {Op::update, kStart}},
       {kStart}},
      {"an index path on a foreign host is no return",
       {{Op::create, kStart}, {Op::commit, foreignIndex}, {Op::update, kStart}},
       {kStart}},
      {"a commit without an address changes nothing",
       {{Op::create, kStart}, {Op::commit, std::nullopt}, {Op::update, kStart}},
       {kStart}},
      {"no address and no address are equal", {{Op::update, std::nullopt}}, {}},
      {"an address and none differ", {{Op::create, kStart}, {Op::update, std::nullopt}}, {kStart, ""}},
      {"a crash reload keeps the pending reload",
       {{Op::create, kStart},
        {Op::commit, kIndex},
        {Op::crash, {}},
        {Op::update, kStart},
        {Op::update, kStart}},
       {kStart, kStart, kStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(WebFlowState::ready(requestFor(kStart)));
    onMain([&] {
      page_.clearLoads();
      page_.setCurrentUrl(std::nullopt);
      for (const auto& step : c.steps) {
        switch (step.op) {
          case Op::create:
            coordinator_->create(requestFor(step.url));
            break;
          case Op::update:
            coordinator_->update(requestFor(step.url));
            break;
          case Op::commit:
            page_.commit(step.url);
            break;
          case Op::crash:
            page_.crash();
            break;
        }
      }
      EXPECT_EQ(page_.loadedUrls(), c.loads);
    });
  }
}

TEST_F(WebFlowCoordinatorTest, UpdateThatLoadsLogsTheAddressAndClearsThePendingReload) {
  onMain([&] {
    coordinator_->create(requestFor(kStart));
    page_.commit(kIndex);
    EXPECT_TRUE(coordinator_->needsReload());
    EXPECT_EQ(coordinator_->lastLoadedURL(), kStart);
  });
  newLog();
  onMain([&] {
    coordinator_->update(requestFor(kStart));
    EXPECT_FALSE(coordinator_->needsReload());
  });
  const std::string log = newLog();
  EXPECT_TRUE(contains(log, "WebView loading " + kStartInLog)) << log;
  onMain([&] { coordinator_->update(requestFor(kStart)); });
  EXPECT_FALSE(contains(newLog(), "WebView loading"));
}

// The flow's way back to its start: the handler resets itself to an equal ready state when the web client's
// index commits, and the redraw that follows must still load the start page again.
TEST_F(WebFlowCoordinatorTest, AnEqualReadyStateAfterTheIndexCommitStillReloads) {
  onMain([&] {
    handler_->onDid = [this](const std::string& url) {
      if (login::isClientUIPage(*settings_, url, "index"))
        handler_->setState(WebFlowState::ready(requestFor(kStart)));
    };
    // The view redraws after every published change and updates the page with the state's request.
    handler_->addObserver([this] {
      if (const URLRequest* request = handler_->state().request()) coordinator_->update(*request);
    });
    const WebFlowState before = handler_->state();
    coordinator_->create(requestFor(kStart));
    page_.navigate(kLogin);
    page_.navigate(kIndex);
    EXPECT_EQ(handler_->state(), before);
    EXPECT_EQ(page_.loadedUrls(), (std::vector<std::string>{kStart, kStart}));
    // A later redraw for another reason loads nothing.
    handler_->setState(WebFlowState::ready(requestFor(kStart)));
    EXPECT_EQ(page_.loads().size(), 2u);
  });
}

TEST_F(WebFlowCoordinatorTest, DecidingANavigationTellsTheHandlerThenLogsTheCurrentAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::optional<std::string> target;
    std::vector<std::string> calls;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"a target on a foreign host",
       kLogin,
       kIdp,
       {"will " + kIdp},
       "WebView decide policy for " + kLoginInLog},
      {"no target: the handler is not called",
       kLogin,
       std::nullopt,
       {},
       "WebView decide policy for " + kLoginInLog},
      {"before the first commit",
       std::nullopt,
       kStart,
       {"will " + kStart},
       "WebView decide policy for ingen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(WebFlowState::ready(requestFor(kStart)));
    newLog();
    onMain([&] {
      page_.clearLoads();
      page_.setCurrentUrl(c.current);
      handler_->onWill = [this](const std::string&) { log_->write("handler heard"); };
      page_.decidePolicy(c.target);
      EXPECT_EQ(handler_->calls, c.calls);
      // Nothing is stopped or redirected, whatever the target.
      EXPECT_TRUE(page_.loads().empty());
      EXPECT_EQ(publishes_, 0);
    });
    const std::string log = newLog();
    const auto line = log.find(c.logLine);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_FALSE(contains(log, "idp.unilogin")) << log;
    if (c.target) {
      EXPECT_LT(log.find("handler heard"), line) << log;
    }
  }
}

TEST_F(WebFlowCoordinatorTest, CommitAndFinishHandTheCurrentAddressToTheHandler) {
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::vector<std::string> calls;
    std::string finishLine;
  };
  const std::vector<Case> cases = {
      {"an address",
       kLogin,
       {"did " + kLogin, "finished " + kLogin},
       "WebView finished loading " + kLoginInLog},
      {"no address", std::nullopt, {}, "WebView finished loading ingen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(WebFlowState::ready(requestFor(kStart)));
    newLog();
    onMain([&] {
      coordinator_->create(requestFor(kStart));
      page_.commit(c.url);
      page_.finish();
      EXPECT_EQ(handler_->calls, c.calls);
      EXPECT_EQ(publishes_, 0);
    });
    EXPECT_TRUE(contains(newLog(), c.finishLine));
  }
}

TEST_F(WebFlowCoordinatorTest, Failures) {
  SignInResponse answer;
  answer.result = SignInStatus::ok;
  const WebFlowState ready = WebFlowState::ready(requestFor(kStart));
  const WebFlowState success = WebFlowState::success(answer);
  const WebPageError lookup{"net", -105, "Serveren blev ikke fundet", false};
  const WebPageError replaced{"net", -3, "Afbrudt", true};
  struct Case {
    const char* name;
    WebFlowState initial;
    WebPageError error;
    bool provisional;
    WebFlowState expected;
    int publishes;
    const char* logLine;  // null: no line at all
  };
  const std::vector<Case> cases = {
      {"before commit", ready, lookup, true, WebFlowState::failure("Serveren blev ikke fundet"), 1,
       "WebView provisional navigation failed: net -105 — Serveren blev ikke fundet"},
      {"after commit", WebFlowState::loading(), lookup, false,
       WebFlowState::failure("Serveren blev ikke fundet"), 1,
       "WebView navigation failed: net -105 — Serveren blev ikke fundet"},
      {"an earlier failure is replaced", WebFlowState::failure("før"), lookup, false,
       WebFlowState::failure("Serveren blev ikke fundet"), 1,
       "WebView navigation failed: net -105 — Serveren blev ikke fundet"},
      {"success is kept", success, lookup, false, success, 0,
       "WebView navigation failed: net -105 — Serveren blev ikke fundet"},
      {"cancelled before commit", ready, replaced, true, ready, 0, nullptr},
      {"cancelled after commit, failure kept", WebFlowState::failure("før"), replaced, false,
       WebFlowState::failure("før"), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.initial);
    newLog();
    onMain([&] {
      coordinator_->create(requestFor(kStart));
      page_.clearLoads();
      page_.fail(c.error, c.provisional);
      EXPECT_EQ(handler_->state(), c.expected);
      EXPECT_EQ(publishes_, c.publishes);
      EXPECT_TRUE(page_.loads().empty());
    });
    const std::string log = newLog();
    if (c.logLine) {
      EXPECT_TRUE(contains(log, c.logLine)) << log;
    } else {
      EXPECT_FALSE(contains(log, "failed")) << log;
      EXPECT_FALSE(contains(log, c.error.description)) << log;
    }
  }
}

TEST_F(WebFlowCoordinatorTest, ACrashReloadsTheLastLoadedAddressWithItsHeaderFields) {
  URLRequest request = requestFor(kStart);
  request.setHeader("Authorization", "Basic c2VjcmV0");
  request.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
  request.timeout = 15;
  onMain([&] {
    coordinator_->create(request);
    page_.navigate(kLogin);
    handler_->calls.clear();
    page_.clearLoads();
    page_.crash();
    ASSERT_EQ(page_.loads().size(), 1u);
    const URLRequest& reload = page_.loads()[0];
    EXPECT_EQ(reload.url, kStart);
    EXPECT_EQ(reload.cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);
    EXPECT_EQ(reload.timeout, 60);
    EXPECT_EQ(reload.method, "GET");
    // The backend's login start refuses a request without the client's authorization.
    EXPECT_EQ(reload.headers, request.headers);
    EXPECT_EQ(coordinator_->lastLoadedURL(), kStart);
    EXPECT_TRUE(handler_->calls.empty());
    EXPECT_EQ(publishes_, 0);

    // The headers are those of the request loaded last, none when it had none.
    coordinator_->update(requestFor(kLogin));
    page_.clearLoads();
    page_.crash();
    ASSERT_EQ(page_.loads().size(), 1u);
    EXPECT_EQ(page_.loads()[0].url, kLogin);
    EXPECT_TRUE(page_.loads()[0].headers.empty());
  });
  const std::string log = newLog();
  EXPECT_TRUE(contains(log, "WebKit content process terminated — reloading"));
  EXPECT_FALSE(contains(log, "c2VjcmV0"));

  // A page that never loaded has nothing to reload.
  start(WebFlowState::loading());
  onMain([&] {
    page_.clearLoads();
    page_.crash();
    EXPECT_TRUE(page_.loads().empty());
    EXPECT_EQ(handler_->state(), WebFlowState::loading());
  });
  EXPECT_TRUE(contains(newLog(), "WebKit content process terminated — reloading"));
}

TEST_F(WebFlowCoordinatorTest, ACrashingRendererIsReloadedAtMostThreeTimesAMinute) {
  SignInResponse answer;
  answer.result = SignInStatus::ok;
  const WebFlowState ready = WebFlowState::ready(requestFor(kStart));
  const WebFlowState success = WebFlowState::success(answer);
  const WebFlowState gaveUp = WebFlowState::failure(
      "Login-siden kan ikke vises, fordi browserkomponenten er stoppet flere gange. Prøv igen senere.");
  struct Case {
    const char* name;
    WebFlowState initial;
    std::vector<double> crashAt;  // seconds after the first load
    std::size_t reloads;
    WebFlowState expected;
  };
  const std::vector<Case> cases = {
      {"three crashes in a minute are reloaded", ready, {0, 10, 59}, 3, ready},
      {"the fourth within 60 s fails the flow", ready, {0, 10, 20, 59.9}, 3, gaveUp},
      {"four crashes at once", ready, {0, 0, 0, 0}, 3, gaveUp},
      {"a crash counts for 60 s only", ready, {0, 10, 20, 60, 70}, 5, ready},
      {"a slow crash loop goes on reloading", ready, {0, 25, 50, 75, 100, 125, 150}, 7, ready},
      {"the limit still fails after a pause", ready, {0, 100, 101, 102, 103}, 4, gaveUp},
      {"a success is kept", success, {0, 1, 2, 3}, 3, success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.initial);
    onMain([&] {
      coordinator_->create(requestFor(kStart));
      page_.clearLoads();
    });
    newLog();
    double now = 0;
    for (double at : c.crashAt) {
      if (at > now) rt_->advance(at - now);
      now = at;
      onMain([&] { page_.crash(); });
    }
    onMain([&] {
      EXPECT_EQ(page_.loads().size(), c.reloads);
      EXPECT_EQ(handler_->state(), c.expected);
    });
    const std::string log = newLog();
    const bool gaveUpHere = c.reloads < c.crashAt.size();
    EXPECT_EQ(contains(log, "times within 60 s — not reloading"), gaveUpHere) << log;
  }
}

// A state change may make the view drop the page's coordinator while the coordinator is still calling the
// handler; the sanitizer build catches any use of it after that.
TEST_F(WebFlowCoordinatorTest, TheHandlerMayDropTheCoordinatorFromItsCallbacks) {
  onMain([&] {
    coordinator_->create(requestFor(kStart));
    page_.setCurrentUrl(kLogin);
    handler_->onWill = [this](const std::string&) { coordinator_.reset(); };
    page_.decidePolicy(kIdp);
    EXPECT_EQ(coordinator_, nullptr);
    EXPECT_EQ(page_.events(), nullptr);

    coordinator_ = std::make_unique<WebFlowCoordinator>(handler_, page_, *log_, settings_);
    handler_->addObserver([this] { coordinator_.reset(); });
    page_.fail({"net", -105, "Serveren blev ikke fundet", false}, true);
    EXPECT_EQ(coordinator_, nullptr);
  });
  EXPECT_TRUE(contains(newLog(), "WebView decide policy for " + kLoginInLog));
}

// Whatever the page does, no address reaches the log with its query.
TEST_F(WebFlowCoordinatorTest, NoAddressReachesTheLogWithItsQuery) {
  onMain([&] {
    coordinator_->create(requestFor(kStart));
    coordinator_->update(requestFor(kLogin));
    page_.decidePolicy(kIdp);
    page_.commit(kIdp);
    page_.decidePolicy(kIndex + "?code=C0DE");
    page_.commit(kIndex + "?code=C0DE");
    page_.finish();
    coordinator_->update(requestFor(kLogin));
    page_.fail({"net", -105, "Serveren blev ikke fundet", false}, false);
    page_.crash();
  });
  const std::string log = newLog();
  EXPECT_TRUE(
      contains(log, "WebView finished loading https://app.quorvantis.localhost/clientui/index.html?<skjult>"))
      << log;
  for (const char* secret : {"N0NCE1", "step=2", "C0DE", "ST4TE"}) {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(contains(log, secret)) << log;
  }
}

}  // namespace
}  // namespace qv
