#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "app/AppDelegate.h"
#include "app/AppDelegateWorld.h"
#include "container/SensorContainer.h"
#include "core/Formats.h"
#include "core/Token.h"
#include "monitoring/UserSwitchSensor.h"
#include "outbox/SessionResume.h"
#include "outbox/SystemQuit.h"
#include "permissions/ResumeScreenRecordingCheck.h"
#include "runtime/NotificationCenter.h"
#include "runtime/Semaphore.h"
#include "session/ShutdownReason.h"
#include "support/ContainerWorld.h"
#include "support/Eventually.h"
#include "support/FakeQuitRequests.h"
#include "support/FakeWindowHost.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FakeApplication final : public Application {
 public:
  void setActivationPolicy(ActivationPolicy policy) override { policies.push_back(policy); }
  void quit() override { ++quits; }
  std::vector<ActivationPolicy> policies;  // main queue
  std::atomic<int> quits{0};
};

// Records what the delegate asks of the exam's interface.
class FakeExamInterface final : public ExamInterface {
 public:
  struct Record {
    int bridges = 0, statusBars = 0, logos = 0, popovers = 0;
    std::optional<bool> anchored;
    std::optional<double> displayTime;
    int permissionsPopovers = 0, logsOpened = 0, menusShown = 0, windowsDropped = 0, menusRemoved = 0;
    bool shutdownDisabled = false;
    std::function<void(MenuAction)> onSelect;
    std::function<void()> onLogoTapped;
  };

  bool hasButton = true;
  bool hasScreen = true;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  NotificationCenter center;  // the bridges' own: nothing here posts to them

  std::shared_ptr<PopoverController> makePopoverController(const SensorDependencies&) override {
    ++record->popovers;
    return std::make_shared<Popover>(record);
  }
  std::shared_ptr<ExamBridge> makeExamBridge() override {
    ++record->bridges;
    return ExamBridge::make(&center);
  }
  std::shared_ptr<StatusBarController> makeStatusBarController(ExamBridge&,
                                                               std::shared_ptr<PermissionsContext>) override {
    ++record->statusBars;
    return std::make_shared<StatusBar>(record, hasButton);
  }
  std::shared_ptr<OverlayLogoController> makeOverlayLogoController() override {
    ++record->logos;
    return std::make_shared<Logo>(record, hasScreen);
  }
  void openLogInTerminal() override { ++record->logsOpened; }

 private:
  struct Popover final : PopoverController {
    explicit Popover(std::shared_ptr<Record> r) : record(std::move(r)) {}
    void setAnchoredAtStatusItem(bool anchored) override { record->anchored = anchored; }
    void setDisplayTime(double seconds) override { record->displayTime = seconds; }
    void showPermissionsPopover() override { ++record->permissionsPopovers; }
    std::shared_ptr<Record> record;
  };
  struct StatusBar final : StatusBarController {
    StatusBar(std::shared_ptr<Record> r, bool button) : record(std::move(r)), button_(button) {}
    bool hasButton() const override { return button_; }
    void setShutdownDisabled(bool disabled) override { record->shutdownDisabled = disabled; }
    void removeMenuAndDisableButton() override { ++record->menusRemoved; }
    void showMenu() override { ++record->menusShown; }
    void setOnSelect(std::function<void(MenuAction)> onSelect) override {
      record->onSelect = std::move(onSelect);
    }
    std::shared_ptr<Record> record;
    bool button_;
  };
  struct Logo final : OverlayLogoController {
    Logo(std::shared_ptr<Record> r, bool screen) : record(std::move(r)), screen_(screen) {}
    bool show(ExamBridge&, std::shared_ptr<PermissionsContext>, Placement placement) override {
      EXPECT_EQ(placement.width, 40);
      EXPECT_EQ(placement.level, 25);
      EXPECT_EQ(placement.margin, 16);
      return screen_;
    }
    void setOnLogoTapped(std::function<void()> onTapped) override {
      record->onLogoTapped = std::move(onTapped);
    }
    void dropWindow() override { ++record->windowsDropped; }
    std::shared_ptr<Record> record;
    bool screen_;
  };
};

// A delegate over a container in a world of fakes, on virtual time.
struct Harness {
  ~Harness() {
    preflightGate_->signal();
    if (delegate_) {
      w_.onMain([&] {
        delegate_->container()->stopAll();
        if (quit_) quit_->cancel();
      });
    }
    delegate_.reset();
  }

  AppDelegate::Environment environment() {
    AppDelegate::Environment env =
        test::appEnvironment(w_, {application_, interface_, windows_, requests_, &login_, &quit_}, &out_);
    env.screenRecordingAllowed = [this](std::function<void(std::optional<bool>)> done) {
      if (realProbe_) return w_.screenProbe->isAllowed(std::move(done));
      if (probeAnswers_) done(allowed_);  // else the answer never comes, as from a stalled X server
    };
    env.screenRecordingPreflight = [this]() -> std::optional<bool> {
      if (realProbe_) return ResumeScreenRecordingCheck::quickAnswer(*w_.access);
      if (preflightHangs_) preflightGate_->wait();
      return preflight_;
    };
    env.terminationApproved = [this] { return approved_.load(); };
    return env;
  }

  AppDelegate& launch() {
    w_.onMain([&] {
      delegate_ = AppDelegate::make(environment());
      delegate_->applicationDidFinishLaunching();
    });
    w_.rt->runUntilIdle();
    return *delegate_;
  }

  void startExam(const SignInResponse& signIn) {
    w_.onMain([&] { delegate_->didSignIn(*login_, signIn); });
  }
  AppDelegate::TerminateReply shouldTerminate(SystemQuitReason reason = SystemQuitReason::system) {
    return w_.onMain([&] { return delegate_->applicationShouldTerminate(reason); });
  }
  bool loggedIn() {
    return w_.onMain([&] { return delegate_->isLoggedIn(); });
  }

  // Seals a sign-in into the session file, as a quit from the system does.
  void saveSession(Date closedAt) {
    auto signIn = test::ContainerWorld::signIn();
    w_.resume->setCurrent(signIn);
    ASSERT_TRUE(w_.resume->save(closedAt, signIn.exam.timeEnd));
    w_.token->setValue("");
  }

  test::ContainerWorld w_;
  std::shared_ptr<FakeApplication> application_ = std::make_shared<FakeApplication>();
  std::shared_ptr<FakeExamInterface> interface_ = std::make_shared<FakeExamInterface>();
  std::shared_ptr<test::FakeWindowHost> windows_ = std::make_shared<test::FakeWindowHost>();
  std::shared_ptr<LoginController> login_;
  // How many permission setup windows were shown.
  int setupWindows() {
    int n = 0;
    for (const auto& window : windows_->windows)
      n += window->kind == test::FakeWindow::Kind::permissionsSetup;
    return n;
  }
  std::shared_ptr<test::FakeQuitRequests> requests_ = std::make_shared<test::FakeQuitRequests>();
  std::shared_ptr<SystemQuit> quit_;
  std::optional<bool> allowed_ = true;
  std::optional<bool> preflight_ = false;  // none: the system could not be asked
  bool probeAnswers_ = true;
  bool realProbe_ = false;       // the world's probe over its fake capture access
  bool preflightHangs_ = false;  // until the harness ends
  std::shared_ptr<Semaphore> preflightGate_ = std::make_shared<Semaphore>(0);
  std::atomic<bool> approved_{false};
  std::ostringstream out_;
  std::shared_ptr<AppDelegate> delegate_;
};

TEST(AppDelegateTest, ALaunchWithoutASessionFileShowsThePermissionSetup) {
  Harness h;
  h.launch();
  EXPECT_THAT(h.application_->policies, ElementsAre(Application::ActivationPolicy::regular));
  EXPECT_THAT(h.w_.line("Launch: v"),
              HasSubstr("Launch: v" + versionNumber() + " screenRecordingChecksDisabled=false"));
  EXPECT_EQ(h.interface_->record->popovers, 1);
  EXPECT_EQ(h.setupWindows(), 1);
  EXPECT_TRUE(h.requests_->watching());
  EXPECT_FALSE(h.loggedIn());
  // Only the bootstrap sensor runs.
  ASSERT_EQ(h.delegate_->container()->sensors().size(), 1u);
}

TEST(AppDelegateTest, ASavedSessionResumesOnlyWithScreenRecording) {
  struct Case {
    const char* name;
    std::optional<bool> allowed;
    bool preflight;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"granted", true, false, true},
      {"denied", false, true, false},
      {"unknown, preflight says no", std::nullopt, false, false},
      {"unknown, preflight says yes", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;  // a fresh world per case: the session file is taken once
    const Date closedAt = wallNow() - 30;
    h.saveSession(closedAt);
    h.allowed_ = c.allowed;
    h.preflight_ = c.preflight;
    h.launch();
    EXPECT_EQ(h.setupWindows(), c.resumes ? 0 : 1);
    EXPECT_EQ(
        h.w_.count("Sessionsfil fundet, men Skærmoptagelse er ikke givet: almindelig opstart med login"),
        c.resumes ? 0 : 1);
    EXPECT_EQ(h.w_.count("Sessionsfil fundet: fortsætter prøven uden nyt login"), c.resumes ? 1 : 0);
    EXPECT_EQ(h.interface_->record->statusBars, c.resumes ? 1 : 0);
    if (!c.resumes) continue;
    EXPECT_EQ(h.w_.token->value(), test::kContainerToken);
    EXPECT_FALSE(h.loggedIn());
    h.w_.rt->advance(0.1);
    EXPECT_TRUE(h.loggedIn());
    EXPECT_EQ(h.w_.count("Prøven fortsætter efter genstart uden nyt login (lukket kl. " +
                         UserSwitchSensor::clockTime(closedAt) + ")"),
              1);
  }
}

TEST(AppDelegateTest, AResumeCheckWithoutAnAnswerFallsBackInBoundedTimeAndNeverBlocksTheMainQueue) {
  // Only a real "not granted" drops the session; no answer at all within the bound keeps it.
  struct Case {
    const char* name;
    bool preflightHangs;
    std::optional<bool> preflight;
    double decidedAfter;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"the preflight says yes", false, true, 4, true},
      {"the preflight says no", false, false, 4, false},
      {"the preflight cannot ask either", false, std::nullopt, 10, true},
      {"the preflight hangs too", true, true, 10, true},
  };
  const std::string noAnswer =
      "Skærmoptagelse kunne ikke aflæses inden for 10 sek. ved genoptagelsen; prøven fortsætter";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.saveSession(wallNow() - 30);
    h.probeAnswers_ = false;
    h.preflightHangs_ = c.preflightHangs;
    h.preflight_ = c.preflight;
    h.launch();
    h.w_.rt->advance(c.decidedAfter - 0.1);
    EXPECT_EQ(h.setupWindows(), 0);
    EXPECT_EQ(h.interface_->record->statusBars, 0);
    // The main queue stays free while the questions hang.
    EXPECT_EQ(h.w_.onMain([] { return 1; }), 1);
    h.w_.rt->advance(0.1);
    EXPECT_EQ(h.setupWindows(), c.resumes ? 0 : 1);
    EXPECT_EQ(h.interface_->record->statusBars, c.resumes ? 1 : 0);
    EXPECT_EQ(h.w_.count(noAnswer), c.decidedAfter > 4 ? 1 : 0);
    EXPECT_EQ(
        h.w_.count("Sessionsfil fundet, men Skærmoptagelse er ikke givet: almindelig opstart med login"),
        c.resumes ? 0 : 1);
  }
}

TEST(AppDelegateTest, AResumeWaitsOutAShortStallOfTheDisplayServer) {
  // The probe's capture question fails while the server is stopped; 5 s later the server answers again.
  struct Case {
    const char* name;
    platform::CaptureCheck afterStall;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"granted after the stall", platform::CaptureCheck::granted(), true},
      {"declined after the stall", platform::CaptureCheck::declined(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.saveSession(wallNow() - 30);
    h.realProbe_ = true;
    h.w_.access->setCheck(platform::CaptureCheck::failed("X11", -3));
    h.launch();
    h.w_.rt->advance(4.9);
    EXPECT_EQ(h.setupWindows(), 0);
    EXPECT_EQ(h.interface_->record->statusBars, 0);
    EXPECT_GE(h.w_.count("Skærmoptagelse kunne ikke aflæses (X11 -3); sidste svar bevares"), 1);
    h.w_.access->setCheck(c.afterStall);
    h.w_.rt->advance(ResumeScreenRecordingCheck::kRetrySeconds + 0.1);
    EXPECT_EQ(h.setupWindows(), c.resumes ? 0 : 1);
    EXPECT_EQ(h.interface_->record->statusBars, c.resumes ? 1 : 0);
    EXPECT_EQ(h.w_.count("Sessionsfil fundet: fortsætter prøven uden nyt login"), c.resumes ? 1 : 0);
    EXPECT_EQ(
        h.w_.count("Sessionsfil fundet, men Skærmoptagelse er ikke givet: almindelig opstart med login"),
        c.resumes ? 0 : 1);
    EXPECT_EQ(h.w_.count("ved genoptagelsen"), 0);
  }
}

TEST(AppDelegateTest, StartingTheExamPrintsItsTracesAndHandsOverAfterATenthOfASecond) {
  struct Case {
    bool hasButton;
    const char* target;
  };
  for (const auto& c : std::vector<Case>{{true, "   Target button is: SET ✅\n"},
                                         {false, "   Target button is: NIL ⚠️\n"}}) {
    SCOPED_TRACE(c.target);
    Harness h;
    h.interface_->hasButton = c.hasButton;
    h.launch();
    h.startExam(test::ContainerWorld::signIn());
    EXPECT_EQ(h.out_.str(), std::string("User logged in, will setup statubar\n"
                                        "1️⃣ Creating ExamBridge...\n"
                                        "2️⃣ Creating StatusBarController...\n"
                                        "3️⃣ Setting popover target button...\n") +
                                c.target +
                                "4️⃣ Creating OverlayLogoController...\n"
                                "5️⃣ Switching to .accessory mode...\n"
                                "6️⃣ Waiting for UI to settle before starting sensors...\n");
    EXPECT_THAT(h.application_->policies, ElementsAre(Application::ActivationPolicy::regular,
                                                      Application::ActivationPolicy::accessory));
    EXPECT_EQ(h.interface_->record->anchored, c.hasButton);
    EXPECT_EQ(h.w_.count("Sensors started ("), 0);
    h.w_.rt->advance(0.06);
    EXPECT_FALSE(h.loggedIn());
    h.w_.rt->advance(0.05);
    EXPECT_TRUE(h.loggedIn());
    EXPECT_THAT(h.out_.str(), HasSubstr("7️⃣ Starting sensors (this will trigger notifications)...\n"));
    EXPECT_EQ(h.w_.count("Sensors started ("), 1);
  }
}

TEST(AppDelegateTest, TheDisplayTimeIsTheConfiguredOneOrTenSeconds) {
  Harness h;
  for (const auto& [configured, seconds] :
       std::vector<std::pair<std::int64_t, double>>{{0, 10}, {-4, 10}, {3, 3}, {1, 1}}) {
    EXPECT_EQ(AppDelegate::displayTime(configured), seconds) << configured;
  }
  h.launch();
  ClientConfiguration configuration;
  configuration.notifyBoxDisplayTime = 3;
  h.startExam(test::ContainerWorld::signIn(configuration));
  EXPECT_EQ(h.interface_->record->displayTime, 3.0);
}

TEST(AppDelegateTest, ASecondSignInIsIgnoredWithAWarning) {
  Harness h;
  h.launch();
  h.startExam(test::ContainerWorld::signIn());
  h.startExam(test::ContainerWorld::signIn());
  h.w_.rt->advance(1);
  EXPECT_EQ(h.interface_->record->statusBars, 1);
  EXPECT_EQ(h.interface_->record->logos, 1);
  EXPECT_EQ(h.w_.count("Prøven er allerede startet: endnu et login ignoreres"), 1);
  EXPECT_EQ(h.w_.count("Sensors started ("), 1);
}

TEST(AppDelegateTest, TheQuitDecisionFollowsTheSignInAndTheShutdown) {
  Harness h;
  h.launch();
  // Before sign-in: at once, without a shutdown.
  EXPECT_EQ(h.shouldTerminate(), AppDelegate::TerminateReply::now);
  h.startExam(test::ContainerWorld::signIn());
  // Within the hand-over's tenth of a second: still at once.
  EXPECT_EQ(h.shouldTerminate(), AppDelegate::TerminateReply::now);
  EXPECT_EQ(h.w_.count("macOS beder Quorvantis lukke"), 0);
  h.w_.rt->advance(0.1);
  // Signed in: later, and the application ends once the quit from the system is done.
  EXPECT_EQ(h.shouldTerminate(), AppDelegate::TerminateReply::later);
  ASSERT_TRUE(test::eventuallyReal([&] {
    h.w_.rt->advance(0.5);
    return h.application_->quits == 1;
  }));
  EXPECT_EQ(h.w_.count("macOS beder Quorvantis lukke"), 1);
  // Once the shutdown approved the end, every quit goes through at once.
  h.approved_ = true;
  EXPECT_EQ(h.shouldTerminate(), AppDelegate::TerminateReply::now);
}

TEST(AppDelegateTest, AQuitRequestOfTheSystemBeforeSignInEndsTheApplicationOnceItIsDecided) {
  Harness h;
  h.launch();
  h.requests_->post(platform::QuitRequest{platform::QuitRequest::Kind::terminate, "SIGTERM", std::nullopt, "",
                                          std::nullopt});
  ASSERT_TRUE(test::eventuallyReal([&] {
    h.w_.rt->advance(SystemQuit::kDecisionSeconds);
    return h.application_->quits == 1;
  }));
  EXPECT_EQ(h.w_.count("Afslutning starter"), 0);
}

TEST(AppDelegateTest, TheMenuQuitBeginsTheShutdownAndTheHookHidesTheInterface) {
  Harness h;
  h.launch();
  h.startExam(test::ContainerWorld::signIn());
  h.w_.rt->advance(0.1);
  ASSERT_TRUE(h.interface_->record->onSelect);
  h.w_.onMain([&] { h.interface_->record->onSelect(MenuAction::quit); });
  ASSERT_TRUE(test::eventuallyReal([&] {
    h.w_.rt->runUntilIdle();
    return h.interface_->record->windowsDropped == 1;
  }));
  EXPECT_EQ(h.w_.count("Eleven har valgt at afslutte"), 1);
  EXPECT_THAT(h.w_.line("Afslutning starter ("), HasSubstr(ShutdownReason::userQuit().description()));
  EXPECT_TRUE(h.interface_->record->shutdownDisabled);
  EXPECT_EQ(h.interface_->record->menusRemoved, 1);
}

TEST(AppDelegateTest, TheMenuAndTheLogoReachTheirControllers) {
  Harness h;
  h.launch();
  h.startExam(test::ContainerWorld::signIn());
  h.w_.onMain([&] {
    h.interface_->record->onSelect(MenuAction::openPermissions);
    h.interface_->record->onSelect(MenuAction::openLog);
    h.interface_->record->onLogoTapped();
  });
  EXPECT_EQ(h.interface_->record->permissionsPopovers, 1);
  EXPECT_EQ(h.interface_->record->logsOpened, 1);
  EXPECT_EQ(h.interface_->record->menusShown, 1);
}

TEST(AppDelegateTest, ClosingALoginWindowEndsTheApplication) {
  Harness h;
  h.launch();
  // The student closes the setup window.
  ASSERT_EQ(h.setupWindows(), 1);
  h.w_.onMain([&] { h.windows_->windows.front()->studentCloses(); });
  EXPECT_EQ(h.out_.str(), "User cancelled, cleaning up and closing app\n");
  EXPECT_EQ(h.application_->quits, 1);
  EXPECT_EQ(h.w_.count("Afslutning starter"), 0);
}

}  // namespace
}  // namespace qv
