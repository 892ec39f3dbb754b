#include "app/AppDelegate.h"

#include <iostream>
#include <string>
#include <utility>

#include "container/SensorContainer.h"
#include "core/Formats.h"
#include "core/LoggerUtil.h"
#include "core/Token.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "outbox/Shutdown.h"
#include "outbox/ShutdownServices.h"
#include "outbox/SystemQuit.h"
#include "permissions/ResumeScreenRecordingCheck.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"
#include "session/ShutdownReason.h"

namespace qv {

namespace {

// The shutdown's end of the process: a quit like any other, which the approved shutdown lets through.
class DelegateTerminator final : public AppTerminator {
 public:
  explicit DelegateTerminator(std::weak_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}
  void terminate() override {
    if (auto delegate = delegate_.lock()) delegate->requestQuit(SystemQuitReason::other);
  }

 private:
  std::weak_ptr<AppDelegate> delegate_;
};

constexpr double kHandOverSeconds = 0.1;

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::make(Environment environment) {
  QV_CHECK(mainQueue()->isCurrent(), "the application delegate is made on the main queue");
  auto delegate = std::make_shared<AppDelegate>(Key{}, std::move(environment));
  delegate->container_ = delegate->env_.makeContainer(std::make_shared<DelegateTerminator>(delegate));
  QV_CHECK(delegate->container_ != nullptr, "the application needs its sensor container");
  return delegate;
}

AppDelegate::AppDelegate(Key, Environment environment) : env_(std::move(environment)) {
  QV_CHECK(env_.makeContainer && env_.application && env_.interface && env_.makeLogin && env_.resume &&
               env_.store && env_.systemQuit && env_.screenRecordingAllowed &&
               env_.screenRecordingPreflight && env_.token,
           "the application delegate is missing a service");
  QV_CHECK(env_.logger != nullptr, "the application delegate needs the log");
}

LoggerUtil& AppDelegate::logger() const {
  return *env_.logger;  // checked at construction
}

void AppDelegate::trace(const char* text) {
  std::ostream& out = env_.out ? *env_.out : std::cout;
  out << text << '\n' << std::flush;
}

bool AppDelegate::isLoggedIn() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return isLoggedIn_;
}

double AppDelegate::displayTime(std::int64_t notifyBoxDisplayTime) {
  return notifyBoxDisplayTime > 0 ? static_cast<double>(notifyBoxDisplayTime) : 10.0;
}

void AppDelegate::applicationDidFinishLaunching() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  env_.application->setActivationPolicy(Application::ActivationPolicy::regular);
  // Qt's text fields substitute nothing on their own, so there is no automatic correction to switch off.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  env_.systemQuit->start(mainQueue(), [weak](SystemQuitReason reason, double receivedAt) {
    if (auto self = weak.lock()) self->requestQuit(reason, receivedAt);
  });
  // The queue is let go at once: its one task still runs, and the launch does not wait for it.
  SerialQueue::make("dk.quorvantis.migration")->async([store = env_.store] {
    store->sweepTemporaryFiles();
    store->migrateLegacyFiles();
  });
  logger().write("Launch: v" + versionNumber() + " screenRecordingChecksDisabled=false", LogLevel::info);

  popover_ = env_.interface->makePopoverController(container_->sensorDependencies());
  login_ = env_.makeLogin(container_->sensorDependencies());
  login_->setDelegate(std::weak_ptr<LoginControllerDelegate>(shared_from_this()));

  auto saved = env_.resume->take(wallNow());
  if (!saved) {
    login_->runPermissions();
    return;
  }
  // No window while the check runs.
  mainQueue()->async([weak, saved = std::move(*saved)]() mutable {
    if (auto self = weak.lock()) self->resumeCheck(std::move(saved.signIn), saved.closedAt);
  });
}

// The decision runs off the main queue's waits: a display server that stalls for a few seconds at the
// launch is waited for within a bound, and only a real "not granted" sends the student to the login.
void AppDelegate::resumeCheck(SignInResponse signIn, Date closedAt) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  ResumeScreenRecordingCheck::run(
      {env_.screenRecordingAllowed, env_.screenRecordingPreflight, mainQueue()},
      [weak, signIn = std::move(signIn), closedAt](ResumeScreenRecordingCheck::Verdict verdict) {
        auto self = weak.lock();
        if (!self) return;
        if (verdict == ResumeScreenRecordingCheck::Verdict::unanswered) {
          // No answer is no refusal: the exam goes on, and the permission sensors ask again.
          self->logger().write(
              "Skærmoptagelse kunne ikke aflæses inden for " +
                  std::to_string(static_cast<int>(ResumeScreenRecordingCheck::kTotalSeconds)) +
                  " sek. ved genoptagelsen; prøven fortsætter",
              LogLevel::warning);
        }
        self->resume(verdict != ResumeScreenRecordingCheck::Verdict::denied, signIn, closedAt);
      });
}

void AppDelegate::resume(bool granted, SignInResponse signIn, Date closedAt) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (!granted) {
    logger().write("Sessionsfil fundet, men Skærmoptagelse er ikke givet: almindelig opstart med login",
                   LogLevel::warning);
    login_->runPermissions();
    return;
  }
  logger().write("Sessionsfil fundet: fortsætter prøven uden nyt login", LogLevel::info);
  env_.token->setValue(signIn.token);
  startExam(signIn, closedAt);
}

void AppDelegate::startExam(const SignInResponse& signIn, std::optional<Date> resumedClosedAt) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // A second hand-over would make a second tray item and leave a logo window behind.
  if (examStarted_) {
    logger().write("Prøven er allerede startet: endnu et login ignoreres", LogLevel::warning);
    return;
  }
  examStarted_ = true;
  const auto permissions = container_->sensorDependencies().permissions;
  std::weak_ptr<AppDelegate> weak = weak_from_this();

  trace("User logged in, will setup statubar");
  trace("1️⃣ Creating ExamBridge...");
  bridge_ = env_.interface->makeExamBridge();
  trace("2️⃣ Creating StatusBarController...");
  statusBar_ = env_.interface->makeStatusBarController(*bridge_, permissions);
  statusBar_->setOnSelect([weak](MenuAction action) {
    if (auto self = weak.lock()) self->menuDidSelect(action);
  });
  trace("3️⃣ Setting popover target button...");
  const bool hasButton = statusBar_->hasButton();
  if (popover_) {
    popover_->setAnchoredAtStatusItem(hasButton);
    popover_->setDisplayTime(displayTime(signIn.clientConfiguration.notifyBoxDisplayTime));
  }
  trace(hasButton ? "   Target button is: SET ✅" : "   Target button is: NIL ⚠️");
  trace("4️⃣ Creating OverlayLogoController...");
  logo_ = env_.interface->makeOverlayLogoController();
  (void)logo_->show(*bridge_, permissions, OverlayLogoController::Placement{});
  logo_->setOnLogoTapped([weak] {
    auto self = weak.lock();
    if (self && self->statusBar_) self->statusBar_->showMenu();
  });
  trace("5️⃣ Switching to .accessory mode...");
  env_.application->setActivationPolicy(Application::ActivationPolicy::accessory);
  trace("6️⃣ Waiting for UI to settle before starting sensors...");
  installBeginHook();
  mainQueue()->asyncAfter(kHandOverSeconds, [weak, signIn, resumedClosedAt] {
    if (auto self = weak.lock()) self->handOver(signIn, resumedClosedAt);
  });
}

void AppDelegate::installBeginHook() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  container_->shutdown()->setOnBegin([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->logo_) self->logo_->dropWindow();
    if (self->statusBar_) {
      self->statusBar_->setShutdownDisabled(true);
      self->statusBar_->removeMenuAndDisableButton();
    }
  });
}

void AppDelegate::handOver(const SignInResponse& signIn, std::optional<Date> resumedClosedAt) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (handedOver_) return;
  handedOver_ = true;
  trace("7️⃣ Starting sensors (this will trigger notifications)...");
  isLoggedIn_ = true;
  container_->startSensors(signIn, resumedClosedAt);
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(SystemQuitReason reason,
                                                                    std::optional<double> receivedAt) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (!isLoggedIn_) return TerminateReply::now;
  if (env_.terminationApproved ? env_.terminationApproved() : container_->shutdown()->terminationApproved()) {
    return TerminateReply::now;
  }
  container_->shutdown()->systemQuit(
      reason, [application = env_.application] { application->quit(); }, receivedAt);
  return TerminateReply::later;
}

void AppDelegate::requestQuit(SystemQuitReason reason, std::optional<double> receivedAt) {
  if (applicationShouldTerminate(reason, receivedAt) == TerminateReply::now) env_.application->quit();
}

bool AppDelegate::applicationWillTerminate(double seconds) {
  // Nothing is decided any more: a late request must not end the process before its work is stored.
  env_.systemQuit->cancelForExit();
  return container_->endOfProcess(seconds);
}

void AppDelegate::menuDidSelect(MenuAction action) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  switch (action) {
    case MenuAction::openLog:
      if (popover_) env_.interface->openLogInTerminal();
      break;
    case MenuAction::openPermissions:
      if (popover_) popover_->showPermissionsPopover();
      break;
    case MenuAction::quit:
      logger().write("Eleven har valgt at afslutte", LogLevel::info);
      container_->shutdown()->begin(ShutdownReason::userQuit());
      break;
  }
}

void AppDelegate::didSignIn(LoginController&, const SignInResponse& signIn) {
  startExam(signIn, std::nullopt);
}

void AppDelegate::didCancel(LoginController&) {
  trace("User cancelled, cleaning up and closing app");
  requestQuit(SystemQuitReason::other);
}

}  // namespace qv
