#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "login/StartViewModel.h"
#include "support/FakeLoginFlow.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using test::FakeLoginFlow;
using FlowCase = WebFlowState::Case;

constexpr const char* kUniStart = "https://api.quorvantis.localhost/mac/api/oidc/login";
constexpr const char* kManualStart = "https://www.quorvantis.localhost/clientui/manlogin.html";
constexpr const char* kMessagePage = "https://www.quorvantis.localhost/clientui/message.html";

SignInResponse answerWith(SignInStatus result, std::string token) {
  SignInResponse answer;
  answer.result = result;
  answer.token = std::move(token);
  return answer;
}

class StartViewModelTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const Settings> exampleSettings() {
    Settings settings = Settings::testDefaults();
    settings.webClientHost = "app.quorvantis.localhost";
    settings.webSiteHost = "www.quorvantis.localhost";
    return test::makeSettings(std::move(settings));
  }

  template <class F>
  auto onMain(F f) {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  StartViewModelTest() {
    onMain([this] {
      uni_ = std::make_shared<FakeLoginFlow>("uni", kUniStart, journal_);
      manual_ = std::make_shared<FakeLoginFlow>("manual", kManualStart, journal_);
      model_ = StartViewModel::make({uni_, manual_, settings_}, [this](const SignInResponse& answer) {
        handedOver_.push_back(answer.token);
      });
      model_->addObserver([this] { ++redraws_; });
    });
  }
  ~StartViewModelTest() override {
    onMain([this] { model_.reset(); });
    rt_->runUntilIdle();
  }

  LoginPage page() {
    return onMain([this] { return model_->page(); });
  }
  std::vector<std::string> handedOver() {
    return onMain([this] { return handedOver_; });
  }

  const std::shared_ptr<const Settings> settings_ = exampleSettings();
  test::ScopedVirtualRuntime rt_;
  const std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
  // All main queue.
  std::shared_ptr<FakeLoginFlow> uni_;
  std::shared_ptr<FakeLoginFlow> manual_;
  std::shared_ptr<StartViewModel> model_;
  std::vector<std::string> handedOver_;  // the tokens of the answers handed over
  int redraws_ = 0;
};

TEST_F(StartViewModelTest, TheSwitchFlipsTheMethodRelabelsAndRestartsBothFlowsUniLoginFirst) {
  struct Step {
    const char* name;
    LoginState method;
    std::string label;
    std::string shownUrl;
    std::vector<std::string> resets;
  };
  const std::vector<Step> steps = {
      {"a new start view", LoginState::UNILogin, "Benyt manuelt login i stedet", kUniStart, {}},
      {"first press", LoginState::ManualLogin, "Benyt UNILogin i stedet", kManualStart, {"uni", "manual"}},
      {"second press",
       LoginState::UNILogin,
       "Benyt manuelt login i stedet",
       kUniStart,
       {"uni", "manual", "uni", "manual"}},
      {"third press",
       LoginState::ManualLogin,
       "Benyt UNILogin i stedet",
       kManualStart,
       {"uni", "manual", "uni", "manual", "uni", "manual"}},
  };
  std::uint64_t lastId = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    onMain([&] {
      // Both flows left somewhere else: the press brings both back to their first page.
      uni_->setState(WebFlowState::failure("uni failed"));
      manual_->setState(WebFlowState::loading());
      if (i > 0) model_->switchMethod();
      EXPECT_EQ(model_->loginState(), step.method);
      EXPECT_EQ(model_->switchLabel(), step.label);
      if (i > 0) {
        EXPECT_EQ(uni_->state().kind(), FlowCase::ready);
        EXPECT_EQ(manual_->state().kind(), FlowCase::ready);
      }
      const LoginPage shown = model_->page();
      EXPECT_EQ(shown.handler, step.method == LoginState::UNILogin ? uni_ : manual_);
      if (i > 0) {
        ASSERT_TRUE(shown.request);
        EXPECT_EQ(shown.request->url, step.shownUrl);
        EXPECT_NE(shown.id, lastId) << "another flow gets a fresh page";
      }
      lastId = shown.id;
      EXPECT_EQ(*journal_, step.resets);
    });
  }
  EXPECT_EQ(model_->helpLink(), "https://www.quorvantis.localhost/gamle-versioner/");
}

TEST_F(StartViewModelTest, EachStateOfTheChosenFlowHasItsPage) {
  const std::string waitUrl = std::string(kMessagePage) + "?icon=2&text=Vent%20venligst";
  struct Row {
    const char* name;
    WebFlowState state;
    bool overlay;
    std::optional<std::string> url;  // none: nothing shown
    bool waitPage;
  };
  const std::vector<Row> rows = {
      {"ready", WebFlowState::ready(FakeLoginFlow::requestFor("https://idp.unilogin.localhost/login?x=1")),
       false, "https://idp.unilogin.localhost/login?x=1", false},
      {"ready with the wait overlay",
       WebFlowState::ready(FakeLoginFlow::requestFor("https://idp.unilogin.localhost/login")), true,
       "https://idp.unilogin.localhost/login", true},
      {"loading", WebFlowState::loading(), false,
       std::string(kMessagePage) + "?icon=2&text=Logger%20dig%20ind...", false},
      {"loading ignores the overlay", WebFlowState::loading(), true,
       std::string(kMessagePage) + "?icon=2&text=Logger%20dig%20ind...", false},
      {"success", WebFlowState::success(answerWith(SignInStatus::ok, "t")), true,
       std::string(kMessagePage) + "?icon=0&text=Du%20er%20nu%20logget%20ind%20og%20kan%20begynde%21", false},
      {"failure with the Tilbage button", WebFlowState::failure("Forkert kode (kode 2)"), true,
       std::string(kMessagePage) + "?icon=1&text=Forkert%20kode%20%28kode%202%29&confirm=Tilbage", false},
      {"cancelled", WebFlowState::cancelled(), true, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    onMain([&] {
      uni_->setWaitOverlay(row.overlay);
      uni_->setState(row.state);
      const LoginPage shown = model_->page();
      EXPECT_EQ(shown.kind, row.state.kind());
      EXPECT_EQ(shown.handler, uni_) << "the flow drives its message pages too";
      EXPECT_EQ(shown.showsWaitPage, row.waitPage);
      ASSERT_EQ(shown.request.has_value(), row.url.has_value());
      if (!row.url) return;
      EXPECT_EQ(shown.request->url, row.url);
      EXPECT_EQ(shown.request->method, "GET");
      EXPECT_EQ(shown.request->timeout, 60);
      EXPECT_EQ(shown.request->cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);
    });
  }
  const URLRequest wait = model_->waitPageRequest();
  EXPECT_EQ(wait.url, waitUrl);
  EXPECT_EQ(wait.timeout, 60);
  EXPECT_EQ(wait.cachePolicy, URLRequest::CachePolicy::useProtocolCachePolicy);
}

TEST_F(StartViewModelTest, TheManualFlowNeverShowsTheWaitPage) {
  onMain([&] {
    model_->switchMethod();
    uni_->setWaitOverlay(true);  // the other flow's overlay is not shown either
    EXPECT_FALSE(model_->page().showsWaitPage);
  });
}

TEST_F(StartViewModelTest, ANewCaseMakesAFreshPageAndTheSameCaseKeepsIt) {
  struct Row {
    const char* name;
    std::function<void()> change;
    bool fresh;
  };
  const std::vector<Row> rows = {
      {"ready to another ready",
       [this] { uni_->setState(WebFlowState::ready(FakeLoginFlow::requestFor("https://b/"))); }, false},
      {"the overlay comes", [this] { uni_->setWaitOverlay(true); }, false},
      {"the overlay goes", [this] { uni_->setWaitOverlay(false); }, false},
      {"ready to loading", [this] { uni_->setState(WebFlowState::loading()); }, true},
      {"loading again", [this] { uni_->setState(WebFlowState::loading()); }, false},
      {"loading to failure", [this] { uni_->setState(WebFlowState::failure("a")); }, true},
      {"failure with another text", [this] { uni_->setState(WebFlowState::failure("b")); }, false},
      {"the other flow changes", [this] { manual_->setState(WebFlowState::loading()); }, false},
      {"failure to cancelled", [this] { uni_->setState(WebFlowState::cancelled()); }, true},
      {"cancelled to ready", [this] { uni_->reset(); }, true},
      {"the method switch", [this] { model_->switchMethod(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    onMain([&] {
      const std::uint64_t before = model_->page().id;
      const int redrawsBefore = redraws_;
      row.change();
      EXPECT_EQ(model_->page().id != before, row.fresh);
      EXPECT_GE(redraws_, redrawsBefore + 1) << "the view hears of every change";
    });
  }
}

TEST_F(StartViewModelTest, ASuccessPageHandsTheAnswerOverOnceThreeSecondsAfterItIsShown) {
  onMain([&] { uni_->setState(WebFlowState::success(answerWith(SignInStatus::ok, "first"))); });
  rt_->advance(2.9);
  EXPECT_TRUE(handedOver().empty());
  // The same page shown on: a published equal state is no new page.
  onMain([&] { uni_->setState(WebFlowState::success(answerWith(SignInStatus::ok, "first"))); });
  rt_->advance(0.1);
  EXPECT_EQ(handedOver(), std::vector<std::string>{"first"});
  rt_->advance(30);
  EXPECT_EQ(handedOver(), std::vector<std::string>{"first"});

  // Shown again after another page: handed over again, also when the flow has moved on meanwhile and the
  // view is gone.
  onMain([&] {
    uni_->setState(WebFlowState::failure("x"));
    uni_->setState(WebFlowState::success(answerWith(SignInStatus::okAlreadySignedIn, "second")));
  });
  rt_->advance(1);
  onMain([&] {
    model_->switchMethod();
    model_.reset();
  });
  rt_->advance(1.9);
  EXPECT_EQ(handedOver(), std::vector<std::string>{"first"});
  rt_->advance(0.1);
  EXPECT_EQ(handedOver(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(StartViewModelTest, NoOtherStateHandsAnythingOver) {
  const std::vector<std::pair<const char*, WebFlowState>> states = {
      {"failure", WebFlowState::failure("x")},
      {"loading", WebFlowState::loading()},
      {"cancelled", WebFlowState::cancelled()},
      {"ready", WebFlowState::ready(FakeLoginFlow::requestFor("https://b/"))},
  };
  for (const auto& [name, state] : states) {
    SCOPED_TRACE(name);
    onMain([&] { uni_->setState(state); });
    rt_->advance(10);
    EXPECT_TRUE(handedOver().empty());
  }
  // The flow not shown signs in: its success page is not shown, so nothing is handed over.
  onMain([&] { manual_->setState(WebFlowState::success(answerWith(SignInStatus::ok, "hidden"))); });
  rt_->advance(10);
  EXPECT_TRUE(handedOver().empty());
}

}  // namespace
}  // namespace qv
