#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"
#include "support/FakePathMonitor.h"
#include "support/FakeUrlOpener.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/StatusBarModel.h"

namespace qv {
namespace {

using State = ExamContext::State;

// Records what the model asks of the tray item. Main queue only.
class FakeStatusBarView final : public StatusBarView {
 public:
  explicit FakeStatusBarView(bool button) : button_(button) {}

  bool hasButton() const override { return button_; }
  void setIcon(StatusIcon icon) override {
    calls.push_back(std::string("icon ") + std::string(statusIconName(icon)));
  }
  void setMenuAttached(bool attached) override { calls.push_back(attached ? "attach" : "detach"); }
  void setButtonEnabled(bool enabled) override { calls.push_back(enabled ? "enable" : "disable"); }
  void popUpMenu() override { calls.push_back("pop up at " + std::to_string(uptimeNow())); }
  void confirmQuit(const QuitConfirmation& texts, std::function<void(bool)> answered) override {
    calls.push_back("ask " + texts.message);
    answer = std::move(answered);
  }

  std::vector<std::string> calls;
  std::function<void(bool)> answer;

 private:
  bool button_;
};

class StatusBarModelTest : public ::testing::Test {
 protected:
  template <class F>
  auto onMain(F f) {
    return test::runBlockingOn(*runtime_, *mainQueue(), std::move(f), 5);
  }

  ~StatusBarModelTest() override {
    onMain([&] {
      model_.reset();
      bridge_.reset();
    });
    network_.reset();
    runtime_->runUntilIdle();
  }

  // Makes the model; `network` picks the context whose notices count (null: any).
  void make(bool button = true, std::shared_ptr<NetworkContext> network = nullptr) {
    view_ = std::make_shared<FakeStatusBarView>(button);
    onMain([&] {
      bridge_ = ExamBridge::make(&center_);
      StatusBarModel::Dependencies deps;
      deps.bridge = bridge_;
      deps.permissions = permissions_;
      deps.center = &center_;
      deps.network = std::move(network);
      deps.openSettings = [this](MissingPermission permission, std::function<void()> opened) {
        permission.openSettings(std::move(opened), opener_, *logger_);
      };
      model_ = StatusBarModel::make(std::move(deps), view_);
      model_->setOnSelect([this](MenuAction action) { selected_.push_back(action); });
    });
  }

  void postState(State state) {
    center_.post(std::string(notification::examStateDidChange), ExamStateSnapshot{state, {}});
    runtime_->runUntilIdle();
  }

  void setOnline(bool online) {
    monitor_->reportSatisfied(online);
    runtime_->runUntilIdle();
  }

  void setScreenRecordingDenied(bool denied) {
    permissions_->update(PermissionRule(PermissionRule::screenRecording).bit(), denied);
    runtime_->runUntilIdle();
  }

  std::vector<std::string> takeCalls() {
    return onMain([&] { return std::exchange(view_->calls, {}); });
  }

  StatusIcon icon() {
    return onMain([&] { return model_->icon(); });
  }

  test::ScopedVirtualRuntime runtime_;
  test::TempHome home_{"qv-statusbar"};
  test::PrivateLog logger_{home_.root() / "logs"};
  test::FakeUrlOpener opener_;
  NotificationCenter center_;
  std::shared_ptr<PermissionsContext> permissions_ =
      std::make_shared<PermissionsContext>(home_.suite(), center_);
  std::shared_ptr<test::FakePathMonitor> monitor_ = std::make_shared<test::FakePathMonitor>();
  std::shared_ptr<SerialQueue> netQueue_ = SerialQueue::make("net.monitor");
  std::shared_ptr<NetworkContext> network_ =
      NetworkContext::make(netQueue_, monitor_, logger_.get(), &center_);
  std::shared_ptr<FakeStatusBarView> view_;
  std::shared_ptr<ExamBridge> bridge_;     // main queue
  std::shared_ptr<StatusBarModel> model_;  // main queue
  std::vector<MenuAction> selected_;       // main queue
};

TEST_F(StatusBarModelTest, TheIconFollowsTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    std::optional<State> state;
    bool online;
    bool screenRecordingDenied;
    StatusIcon icon;
  };
  const std::vector<Case> cases = {
      {"no state yet", std::nullopt, true, false, StatusIcon::blue},
      {"no state yet, permission missing", std::nullopt, true, true, StatusIcon::blue},
      {"no state yet, offline", std::nullopt, false, false, StatusIcon::red},
      {"waiting", State::waiting, true, false, StatusIcon::yellow},
      {"in progress", State::inProgress, true, false, StatusIcon::green},
      {"ended", State::ended, true, false, StatusIcon::blue},
      {"cancelled by the user", State::cancelledByUser, true, false, StatusIcon::blue},
      {"none", State::none, true, false, StatusIcon::blue},
      {"waiting, offline", State::waiting, false, false, StatusIcon::red},
      {"in progress, offline", State::inProgress, false, false, StatusIcon::red},
      {"ended, offline", State::ended, false, false, StatusIcon::red},
      {"waiting, permission missing", State::waiting, true, true, StatusIcon::magenta},
      {"in progress, permission missing, offline", State::inProgress, false, true, StatusIcon::magenta},
      {"ended, permission missing", State::ended, true, true, StatusIcon::blue},
      {"cancelled, permission missing, offline", State::cancelledByUser, false, true, StatusIcon::red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusIconFor(c.state, c.online, c.screenRecordingDenied), c.icon);
  }

  // The same table through the notices the model listens to.
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("notices: ") + c.name);
    setOnline(c.online);
    setScreenRecordingDenied(c.screenRecordingDenied);
    if (c.state) {
      postState(*c.state);
    } else if (onMain([&] { return bridge_->stateSignal().has_value(); })) {
      continue;  // the bridge cannot go back to no state
    }
    EXPECT_EQ(icon(), c.icon);
    const bool attached = c.icon != StatusIcon::magenta;
    EXPECT_EQ(onMain([&] { return model_->menuAttached(); }), attached);
    std::string lastImage;
    for (const auto& call : takeCalls()) {
      if (call.rfind("icon ", 0) == 0) lastImage = call;
    }
    EXPECT_EQ(lastImage, "icon " + std::string(statusIconName(c.icon)));
  }
}

TEST_F(StatusBarModelTest, StartsBlueWithTheMenuAttachedEvenOfflineUntilTheFirstNetworkNotice) {
  setOnline(false);  // the machine is offline before the tray item exists
  setScreenRecordingDenied(true);
  make();
  EXPECT_EQ(icon(), StatusIcon::blue);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"attach", "icon blue"}));
  setOnline(false);
  EXPECT_EQ(icon(), StatusIcon::red);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"icon red"});
}

TEST_F(StatusBarModelTest, TheMenuIsDetachedOnlyWhileAPermissionIsMissingAndChangedOnlyWhenItDiffers) {
  make();
  postState(State::inProgress);
  (void)takeCalls();
  setScreenRecordingDenied(true);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"icon magenta", "detach"}));
  postState(State::waiting);
  EXPECT_EQ(takeCalls(), std::vector<std::string>{"icon magenta"});
  postState(State::ended);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"icon blue", "attach"}));
  permissions_->update(PermissionRule(PermissionRule::keystroke).bit(), true);
  setScreenRecordingDenied(false);
  postState(State::inProgress);  // the keystroke permission is now the missing one
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"icon blue", "icon blue", "icon magenta", "detach"}));
}

TEST_F(StatusBarModelTest, WithoutATrayIconNoImageIsSetButTheMenuStillPopsUp) {
  make(/*button=*/false);
  postState(State::inProgress);
  EXPECT_EQ(icon(), StatusIcon::green);
  onMain([&] {
    EXPECT_FALSE(model_->hasButton());
    model_->showMenu();
  });
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"attach", "pop up at 1000.000000"}));
}

TEST_F(StatusBarModelTest, AClickOpensTheMenuOrFirstTheSettingsOfTheMissingPermission) {
  struct Case {
    const char* name;
    State state;
    bool screenRecordingDenied;
    bool keystrokeDenied;
    std::vector<std::string> urls;
    double popUpAfter;
  };
  const std::string screenPane =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
  const std::string keysPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
  const std::vector<Case> cases = {
      {"nothing missing", State::inProgress, false, false, {}, 0},
      {"screen recording missing while in progress", State::inProgress, true, true, {screenPane}, 0.5},
      {"keystrokes missing while waiting", State::waiting, false, true, {keysPane}, 0.5},
      {"screen recording missing after the end", State::ended, true, false, {}, 0},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setScreenRecordingDenied(c.screenRecordingDenied);
    permissions_->update(PermissionRule(PermissionRule::keystroke).bit(), c.keystrokeDenied);
    postState(c.state);
    (void)takeCalls();
    const auto before = opener_.calls().size();
    const double clickedAt = uptimeNow();
    for (bool viaLogo : {false, true}) {
      onMain([&] { viaLogo ? model_->showMenu() : model_->iconClicked(); });
      runtime_->advance(5);
      const auto opened = opener_.calls();
      const std::vector<std::string> pane(opened.begin() + static_cast<long>(before), opened.end());
      EXPECT_EQ(pane.size(), c.urls.size() * (viaLogo ? 2 : 1));
      if (!c.urls.empty()) {
        EXPECT_EQ(pane.back(), c.urls.front());
      }
      const double at = clickedAt + (viaLogo ? 5 : 0) + c.popUpAfter;
      EXPECT_EQ(takeCalls(), std::vector<std::string>{"pop up at " + std::to_string(at)});
    }
  }
}

TEST_F(StatusBarModelTest, AfterTheShutdownDisabledTheItemClicksShowNothingAndTheMenuStaysAway) {
  make();
  postState(State::inProgress);
  onMain([&] {
    model_->setShutdownDisabled(true);
    model_->removeMenuAndDisableButton();
  });
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"attach", "icon blue", "icon green", "detach", "disable"}));

  onMain([&] {
    model_->iconClicked();
    model_->showMenu();
  });
  setScreenRecordingDenied(true);
  onMain([&] { model_->iconClicked(); });
  runtime_->advance(5);
  EXPECT_TRUE(opener_.calls().empty());
  // The image still follows the state, but the menu never comes back.
  setScreenRecordingDenied(false);
  postState(State::ended);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"icon magenta", "icon green", "icon blue"}));
  EXPECT_FALSE(onMain([&] { return model_->menuAttached(); }));
}

TEST_F(StatusBarModelTest, TheShutdownDuringTheSettingsDetourStopsThePopUp) {
  make();
  postState(State::inProgress);
  setScreenRecordingDenied(true);
  onMain([&] { model_->iconClicked(); });
  runtime_->advance(0.2);
  onMain([&] { model_->setShutdownDisabled(true); });
  runtime_->advance(5);
  EXPECT_EQ(opener_.calls().size(), 1U);
  for (const auto& call : takeCalls()) EXPECT_EQ(call.find("pop up"), std::string::npos) << call;
}

TEST_F(StatusBarModelTest, TheMenuHasItsItemsIdentifiersAndShortcuts) {
  using Kind = MenuItem::Kind;
  struct Row {
    Kind kind;
    std::string title;
    std::optional<std::string> identifier;
    std::optional<MenuShortcut> shortcut;
    bool alternate;
  };
  const std::vector<Row> expected = {
      {Kind::header, "", std::nullopt, std::nullopt, false},
      {Kind::separator, "", std::nullopt, std::nullopt, false},
      {Kind::action, "Tilladelser", "openPermissions", MenuShortcut{'p', true, false}, false},
      {Kind::action, "Vis log", "openLog", MenuShortcut{'p', true, true}, true},
      {Kind::separator, "", std::nullopt, std::nullopt, false},
      {Kind::action, "Luk Quorvantis", "quit", MenuShortcut{'q', true, false}, false},
  };
  const auto& items = StatusBarModel::menuItems();
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(items[i].kind, expected[i].kind);
    EXPECT_EQ(items[i].title, expected[i].title);
    EXPECT_EQ(items[i].action ? std::optional<std::string>(menuActionName(*items[i].action)) : std::nullopt,
              expected[i].identifier);
    EXPECT_EQ(items[i].shortcut, expected[i].shortcut);
    EXPECT_EQ(items[i].alternate, expected[i].alternate);
    if (expected[i].shortcut) {
      EXPECT_EQ(StatusBarModel::actionForShortcut(*expected[i].shortcut), items[i].action);
    }
  }
  EXPECT_EQ(StatusBarModel::actionForShortcut(MenuShortcut{'q', true, true}), std::nullopt);
  EXPECT_EQ(StatusBarModel::actionForShortcut(MenuShortcut{'p', false, false}), std::nullopt);
}

TEST_F(StatusBarModelTest, ChosenItemsReachTheDelegateAndQuitOnlyAfterConfirmation) {
  make();
  onMain([&] {
    model_->menuItemChosen("openPermissions");
    model_->menuItemChosen("openLog");
    model_->menuItemChosen("showLog");  // no such action
    model_->menuItemChosen("");
  });
  EXPECT_EQ(onMain([&] { return selected_; }),
            (std::vector<MenuAction>{MenuAction::openPermissions, MenuAction::openLog}));

  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "cancelled");
    onMain([&] {
      selected_.clear();
      view_->calls.clear();
      model_->menuItemChosen("quit");
      EXPECT_EQ(view_->calls, std::vector<std::string>{"ask Afslut eksamen?"});
      EXPECT_TRUE(selected_.empty());  // nothing before the answer
      std::exchange(view_->answer, nullptr)(confirmed);
      EXPECT_EQ(selected_, confirmed ? std::vector<MenuAction>{MenuAction::quit} : std::vector<MenuAction>{});
    });
  }
}

TEST_F(StatusBarModelTest, AnAnswerAfterTheModelIsGoneDoesNothing) {
  make();
  std::function<void(bool)> answer;
  onMain([&] {
    model_->perform(MenuAction::quit);
    answer = std::exchange(view_->answer, nullptr);
    model_.reset();
    answer(true);
    EXPECT_TRUE(selected_.empty());
  });
}

TEST_F(StatusBarModelTest, TheQuitQuestionHasItsTextsAndButtons) {
  const auto& texts = StatusBarModel::quitConfirmation();
  EXPECT_EQ(texts.message, "Afslut eksamen?");
  EXPECT_EQ(
      texts.informativeText,
      "Er du sikker på, at du vil afslutte eksamen og lukke Quorvantis?\n\nDette vil blive registreret.");
  EXPECT_EQ(texts.cancelTitle, "Annuller");
  EXPECT_EQ(texts.confirmTitle, "Afslut eksamen");
}

TEST_F(StatusBarModelTest, NetworkNoticesCountOnlyFromTheNetworkContext) {
  // A second context on the same centre, reporting offline: not the machine's network.
  auto otherMonitor = std::make_shared<test::FakePathMonitor>();
  auto other = NetworkContext::make(SerialQueue::make("net.other"), otherMonitor, logger_.get(), &center_);
  make(/*button=*/true, network_);
  postState(State::inProgress);
  (void)takeCalls();

  otherMonitor->reportSatisfied(false);
  center_.post(std::string(notification::networkAvailabilityDidChange));
  center_.post(std::string(notification::networkAvailabilityDidChange), std::string("offline"));
  center_.post(std::string(notification::networkAvailabilityDidChange), std::shared_ptr<NetworkContext>());
  runtime_->runUntilIdle();
  EXPECT_TRUE(onMain([&] { return model_->isOnline(); }));
  EXPECT_EQ(icon(), StatusIcon::green);
  EXPECT_TRUE(takeCalls().empty());

  setOnline(false);
  EXPECT_EQ(icon(), StatusIcon::red);
  setOnline(true);
  EXPECT_EQ(icon(), StatusIcon::green);
  other.reset();
}

TEST_F(StatusBarModelTest, ANetworkNoticeIsReadWhereItIsPostedAndAppliedOnTheMainQueue) {
  make();
  postState(State::waiting);
  (void)takeCalls();
  // Two reports land while the main queue is busy: each is read as it is posted, and nothing changes
  // until the main queue runs again.
  onMain([&] {
    monitor_->reportSatisfied(false);
    monitor_->reportSatisfied(true);
    netQueue_->sync([] {});
    EXPECT_EQ(model_->icon(), StatusIcon::yellow);
  });
  runtime_->runUntilIdle();
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"icon red", "icon yellow"}));
}

}  // namespace
}  // namespace qv
