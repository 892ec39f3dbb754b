#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "core/WebAddresses.h"
#include "runtime/Fatal.h"
#include "runtime/NotificationCenter.h"
#include "support/FakeLoginFlow.h"
#include "support/FakeUrlOpener.h"
#include "support/IdleSystemCheck.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"
#include "ui/QtWindowHost.h"
#include "ui/StartView.h"

namespace qv {
namespace {

using test::FakeLoginFlow;

constexpr const char* kUniStart = "https://api.quorvantis.localhost/mac/api/oidc/login";
constexpr const char* kManualStart = "https://www.quorvantis.localhost/clientui/manlogin.html";
constexpr const char* kIndex = "https://app.quorvantis.localhost/";
const std::string kMessage = "https://www.quorvantis.localhost/clientui/message.html";
const std::string kWaitUrl = kMessage + "?icon=2&text=Vent%20venligst";
const std::string kLoadingUrl = kMessage + "?icon=2&text=Logger%20dig%20ind...";
const std::string kSuccessUrl = kMessage + "?icon=0&text=Du%20er%20nu%20logget%20ind%20og%20kan%20begynde%21";
std::string errorUrl(const std::string& encodedText) {
  return kMessage + "?icon=1&text=" + encodedText + "&confirm=Tilbage";
}

// The widgets live on the main queue's thread, which is the Qt thread in these tests.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    mainQueue()->sync([this] { app_ = std::make_unique<QApplication>(argc_, argv_); });
  }
  void TearDown() override {
    mainQueue()->sync([this] { app_.reset(); });
  }

 private:
  int argc_ = 1;
  char name_[16] = "startview-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void pump() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// What the test sees of one page the view made, also after the page has gone.
struct PageRecord {
  std::vector<std::string> loads;
  bool alive = true;
  QPointer<QWidget> widget;
  WebPageEvents* events = nullptr;
  std::optional<std::string> currentUrl;

  // The engine committed to `url`.
  void commit(std::string url) {
    currentUrl = std::move(url);
    if (events) events->didCommit();
  }
};

// The widget of a page that must still have one.
QWidget& widgetOf(const std::shared_ptr<PageRecord>& page) {
  QWidget* widget = page->widget.data();
  QV_CHECK(widget != nullptr, "the page's widget is gone");
  return *widget;
}

// A page of a web engine without the engine: a plain widget that records what it is told to load. Like an
// engine page it takes its widget along when it goes.
class FakeEnginePage final : public WebPage {
 public:
  FakeEnginePage(std::shared_ptr<PageRecord> record, QWidget* parent)
      : record_(std::move(record)), widget_(new QWidget(parent)) {
    widget_->setObjectName("fakeWebPage");
    record_->widget = widget_;
  }
  ~FakeEnginePage() override {
    record_->alive = false;
    record_->events = nullptr;
    delete widget_.data();
  }
  void load(const URLRequest& request) override { record_->loads.push_back(request.url.value_or("")); }
  std::optional<std::string> currentUrl() const override { return record_->currentUrl; }
  void setEvents(WebPageEvents* events) override { record_->events = events; }
  QWidget* widget() const { return widget_.data(); }

 private:
  const std::shared_ptr<PageRecord> record_;
  QPointer<QWidget> widget_;
};

class StartViewTest : public ::testing::Test {
 protected:
  template <class F>
  auto onMain(F f) {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  StartViewTest() {
    onMain([this] {
      uni_ = std::make_shared<FakeLoginFlow>("uni", kUniStart, journal_);
      manual_ = std::make_shared<FakeLoginFlow>("manual", kManualStart, journal_);
      view_ = std::make_unique<StartView>(
          parts(), [this](const SignInResponse& answer) { handedOver_.push_back(answer.token); });
      view_->resize(600, 700);
      view_->show();
      pump();
    });
  }
  ~StartViewTest() override {
    onMain([this] {
      view_.reset();
      pump();
      uni_.reset();
      manual_.reset();
    });
    rt_->runUntilIdle();
  }

  StartViewParts parts() {
    LoginWebPageFactory factory = [this](QWidget* parent) {
      auto record = std::make_shared<PageRecord>();
      pages_.push_back(record);
      auto page = std::make_unique<FakeEnginePage>(record, parent);
      QWidget* widget = page->widget();
      return LoginWebPage{std::move(page), widget};
    };
    return StartViewParts{uni_, manual_, std::move(factory), opener_, log_.get(), settings_};
  }

  // Main queue: the pages still alive, oldest first.
  std::vector<std::shared_ptr<PageRecord>> alivePages() const {
    std::vector<std::shared_ptr<PageRecord>> alive;
    for (const auto& page : pages_) {
      if (page->alive) alive.push_back(page);
    }
    return alive;
  }
  // Main queue: the pages the student can see.
  std::vector<std::shared_ptr<PageRecord>> visiblePages() const {
    std::vector<std::shared_ptr<PageRecord>> visible;
    for (const auto& page : pages_) {
      if (page->alive && page->widget && page->widget->isVisibleTo(view_.get())) visible.push_back(page);
    }
    return visible;
  }
  QPushButton* button(const char* name) const { return view_->findChild<QPushButton*>(name); }

  test::ScopedVirtualRuntime rt_;
  test::TempHome home_{"qv-startview"};
  test::PrivateLog log_{home_.root() / "log"};
  const std::shared_ptr<test::FakeUrlOpener> opener_ = std::make_shared<test::FakeUrlOpener>();
  const std::shared_ptr<const Settings> settings_ = [] {
    Settings settings = Settings::testDefaults();
    settings.webClientHost = "app.quorvantis.localhost";
    settings.webSiteHost = "www.quorvantis.localhost";
    return test::makeSettings(std::move(settings));
  }();
  const std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
  // All main queue.
  std::shared_ptr<FakeLoginFlow> uni_;
  std::shared_ptr<FakeLoginFlow> manual_;
  std::vector<std::shared_ptr<PageRecord>> pages_;  // every page made, oldest first
  std::unique_ptr<StartView> view_;
  std::vector<std::string> handedOver_;  // the tokens of the answers handed over
};

TEST_F(StartViewTest, TheSwitchRelabelsAndShowsTheOtherFlowOnAFreshPageAfterRestartingBoth) {
  struct Step {
    const char* name;
    std::string label;
    std::string shownUrl;
    std::vector<std::string> resets;
  };
  const std::vector<Step> steps = {
      {"a new start view", "Benyt manuelt login i stedet", kUniStart, {}},
      {"first press", "Benyt UNILogin i stedet", kManualStart, {"uni", "manual"}},
      {"second press", "Benyt manuelt login i stedet", kUniStart, {"uni", "manual", "uni", "manual"}},
  };
  std::shared_ptr<PageRecord> previous;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    onMain([&] {
      if (i > 0) {
        uni_->setState(WebFlowState::failure("x"));  // back to its first page by the press
        button("methodSwitch")->click();
      }
      EXPECT_EQ(button("methodSwitch")->text().toStdString(), step.label);
      EXPECT_EQ(*journal_, step.resets);
    });
    onMain([&] {
      const auto visible = visiblePages();
      ASSERT_EQ(visible.size(), 1u);
      EXPECT_EQ(visible[0]->loads, std::vector<std::string>{step.shownUrl}) << "a fresh page for the flow";
      EXPECT_EQ(alivePages().size(), 1u) << "the pages of before are gone";
      EXPECT_NE(visible[0], previous);
      previous = visible[0];
    });
  }
  onMain([&] {
    EXPECT_TRUE(button("methodSwitch")->font().bold());
    QPushButton* help = button("helpLink");
    EXPECT_EQ(help->text().toStdString(), "Har du problemer med login, klik her");
    EXPECT_TRUE(help->isFlat());
    EXPECT_TRUE(help->font().underline());
  });
}

TEST_F(StartViewTest, EachStateHasItsPageAndOnlyANewCaseMakesANewOne) {
  const URLRequest other = FakeLoginFlow::requestFor("https://idp.unilogin.localhost/login");
  struct Step {
    const char* name;
    std::function<void()> change;
    bool newPage;
    std::vector<std::string> loads;  // of the page shown; empty: nothing is shown
  };
  const std::vector<Step> steps = {
      {"ready to another ready",
       [&] { uni_->setState(WebFlowState::ready(other)); },
       false,
       {kUniStart, *other.url}},
      {"the same ready again",
       [&] { uni_->setState(WebFlowState::ready(other)); },
       false,
       {kUniStart, *other.url}},
      {"loading", [&] { uni_->setState(WebFlowState::loading()); }, true, {kLoadingUrl}},
      {"failure",
       [&] { uni_->setState(WebFlowState::failure("Forkert (kode 2)")); },
       true,
       {errorUrl("Forkert%20%28kode%202%29")}},
      {"another failure",
       [&] { uni_->setState(WebFlowState::failure("Nej")); },
       false,
       {errorUrl("Forkert%20%28kode%202%29"), errorUrl("Nej")}},
      {"success", [&] { uni_->setState(WebFlowState::success(SignInResponse{})); }, true, {kSuccessUrl}},
      {"cancelled", [&] { uni_->setState(WebFlowState::cancelled()); }, true, {}},
      {"back to ready", [&] { uni_->reset(); }, true, {kUniStart}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t made = onMain([&] { return pages_.size(); });
    onMain([&] { step.change(); });
    onMain([&] {
      EXPECT_EQ(pages_.size() > made, step.newPage && !step.loads.empty());
      const auto visible = visiblePages();
      if (step.loads.empty()) {
        EXPECT_TRUE(visible.empty());
        EXPECT_TRUE(alivePages().empty());
        EXPECT_TRUE(button("methodSwitch")->isVisibleTo(view_.get())) << "the footer stays";
        return;
      }
      ASSERT_EQ(visible.size(), 1u);
      EXPECT_EQ(visible[0]->loads, step.loads);
      EXPECT_EQ(alivePages().size(), 1u);
      EXPECT_EQ(widgetOf(visible[0]).parentWidget(), view_->findChild<QWidget*>("loginArea"));
    });
  }
}

TEST_F(StartViewTest, TheWaitPageLiesOverTheWebViewOnlyWhileTheReadyFlowAsks) {
  std::shared_ptr<PageRecord> web;
  std::shared_ptr<PageRecord> wait;
  onMain([&] {
    web = visiblePages().at(0);
    uni_->setWaitOverlay(true);
  });
  onMain([&] {
    const auto visible = visiblePages();
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0], web) << "the web view stays under it";
    wait = visible[1];
    EXPECT_EQ(wait->loads, std::vector<std::string>{kWaitUrl});
    EXPECT_EQ(widgetOf(wait).geometry(), widgetOf(web).geometry());
    const QObjectList stacking = widgetOf(wait).parentWidget()->children();
    EXPECT_GT(stacking.indexOf(wait->widget.data()), stacking.indexOf(web->widget.data())) << "on top";

    // The flow moves on under the wait page: both pages stay, only the web view loads.
    uni_->setState(
        WebFlowState::ready(FakeLoginFlow::requestFor("https://security-check.unilogin.localhost/")));
    EXPECT_EQ(visiblePages(), (std::vector<std::shared_ptr<PageRecord>>{web, wait}));
    EXPECT_EQ(wait->loads.size(), 1u);
    EXPECT_EQ(web->loads.back(), "https://security-check.unilogin.localhost/");

    // The wait page's navigations are its own; the web view's reach the flow.
    wait->commit(kWaitUrl);
    web->commit("https://security-check.unilogin.localhost/");
    EXPECT_EQ(uni_->navigations(), std::vector<std::string>{"https://security-check.unilogin.localhost/"});

    uni_->setWaitOverlay(false);
    EXPECT_EQ(visiblePages(), std::vector<std::shared_ptr<PageRecord>>{web});
  });
  onMain([&] {
    EXPECT_FALSE(wait->alive);
    // Asked again: a fresh wait page.
    uni_->setWaitOverlay(true);
    ASSERT_EQ(visiblePages().size(), 2u);
    EXPECT_NE(visiblePages()[1], wait);
    // Not while signing in.
    uni_->setState(WebFlowState::loading());
    const auto visible = visiblePages();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0]->loads, std::vector<std::string>{kLoadingUrl});
  });
  onMain([&] { EXPECT_EQ(alivePages().size(), 1u); });
}

TEST_F(StartViewTest, MessagePagesReportToTheFlowAndTheSuccessIsHandedOverThreeSecondsLater) {
  onMain([&] { uni_->setState(WebFlowState::failure("Nej")); });
  onMain([&] {
    // The confirm button leads the page back to the web client's start: the flow hears of it.
    visiblePages().at(0)->commit(kIndex);
    EXPECT_EQ(uni_->navigations(), std::vector<std::string>{kIndex});
    SignInResponse answer;
    answer.token = "token-1";
    uni_->setState(WebFlowState::success(answer));
  });
  rt_->advance(2.9);
  EXPECT_TRUE(onMain([&] { return handedOver_.empty(); }));
  rt_->advance(0.1);
  EXPECT_EQ(onMain([&] { return handedOver_; }), std::vector<std::string>{"token-1"});
  rt_->advance(10);
  EXPECT_EQ(onMain([&] { return handedOver_; }), std::vector<std::string>{"token-1"});
}

TEST_F(StartViewTest, APageThatChangesTheFlowsCaseFromItsOwnEventIsReplacedSafely) {
  std::shared_ptr<PageRecord> first;
  onMain([&] {
    uni_->setOnNavigate([&](const std::string& url) {
      if (url == "https://api.quorvantis.localhost/callback") uni_->setState(WebFlowState::loading());
    });
    first = visiblePages().at(0);
    first->commit("https://api.quorvantis.localhost/callback");
    // Off the screen at once; the page whose event this was still exists until the event is over.
    EXPECT_TRUE(first->alive);
    EXPECT_EQ(first->events, nullptr);
    EXPECT_FALSE(widgetOf(first).isVisibleTo(view_.get()));
    const auto visible = visiblePages();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0]->loads, std::vector<std::string>{kLoadingUrl});
  });
  onMain([&] {
    EXPECT_FALSE(first->alive);
    EXPECT_TRUE(first->widget.isNull());
  });
}

TEST_F(StartViewTest, TheHelpLinkOpensTheOldVersionsPage) {
  onMain([&] { button("helpLink")->click(); });
  EXPECT_EQ(opener_->calls(), std::vector<std::string>{"https://www.quorvantis.localhost/gamle-versioner/"});
}

TEST_F(StartViewTest, TheLoginWindowHoldsAStartViewOnlyWhenTheWebLoginWasHandedIn) {
  const WindowSpec spec{"Quorvantis 1.0 login", {600, 700}, {500, 400}};
  onMain([&] {
    NotificationCenter center;
    QtWindowHost host(test::idleSystemCheck(log_.get()), test::idleCheckServices(), settings_, &center);
    auto placeholder = host.makeLoginWindow(
        spec, [](const SignInResponse&) {}, [] {});
    auto* frame = static_cast<QtHostedWindow*>(placeholder.get())->window();
    EXPECT_NE(frame->findChild<QWidget*>("StartViewPlaceholder"), nullptr);
    EXPECT_EQ(frame->findChild<QWidget*>("StartView"), nullptr);

    int partsMade = 0;
    host.setStartViewParts([&] {
      ++partsMade;
      return parts();
    });
    auto login = host.makeLoginWindow(
        spec, [this](const SignInResponse& answer) { handedOver_.push_back("window:" + answer.token); },
        [] {});
    frame = static_cast<QtHostedWindow*>(login.get())->window();
    EXPECT_NE(frame->findChild<QWidget*>("StartView"), nullptr);
    EXPECT_EQ(frame->findChild<QWidget*>("StartViewPlaceholder"), nullptr);
    EXPECT_EQ(partsMade, 1);
    // The window's start view and the test's own one share the flow: both show its success page.
    SignInResponse answer;
    answer.token = "t";
    uni_->setState(WebFlowState::success(answer));
    login.reset();
    placeholder.reset();
    pump();
  });
  rt_->advance(3);
  EXPECT_EQ(onMain([&] { return handedOver_; }), (std::vector<std::string>{"t", "window:t"}));
}

}  // namespace
}  // namespace qv
