#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "app/LoginController.h"
#include "core/api/SignInResponse.h"
#include "outbox/SystemQuitReason.h"
#include "runtime/Date.h"
#include "ui/ExamInterface.h"

namespace qv {

class AppTerminator;
class LoggerUtil;
class OfflineStore;
class SensorContainer;
class SessionResume;
class SystemQuit;
class Token;
struct SensorDependencies;

// The spine of the application: owns the sensor container and the interface's controllers, runs the
// launch, starts the exam after a sign-in or a resumed session, decides every quit and carries out the
// tray menu's actions. Everything on the main queue but the legacy migration.
class AppDelegate : public LoginControllerDelegate, public std::enable_shared_from_this<AppDelegate> {
 public:
  struct Environment {
    // Makes the container; `terminator` ends the application once the shutdown approves.
    std::function<std::shared_ptr<SensorContainer>(std::shared_ptr<AppTerminator> terminator)> makeContainer;
    std::shared_ptr<Application> application;
    std::shared_ptr<ExamInterface> interface;
    // The login controller of the windows before sign-in.
    std::function<std::shared_ptr<LoginController>(const SensorDependencies&)> makeLogin;
    std::shared_ptr<SessionResume> resume;
    std::shared_ptr<OfflineStore> store;
    // The quit requests of the system; started at launch.
    std::shared_ptr<SystemQuit> systemQuit;
    // The screen-recording probe's answer (none: unknown), and the platform's quick answer (none: the
    // system could not be asked). The resume check bounds both in time and never asks the quick one on
    // the main queue.
    std::function<void(std::function<void(std::optional<bool>)>)> screenRecordingAllowed;
    std::function<std::optional<bool>()> screenRecordingPreflight;
    // Whether the shutdown let the application end; empty: ask the container's shutdown.
    std::function<bool()> terminationApproved;
    // Where the traces go; null: standard output.
    std::ostream* out = nullptr;
    // Required.
    LoggerUtil* logger = nullptr;
    // The session token; required.
    std::shared_ptr<Token> token;
  };

  enum class TerminateReply { now, later };

  // Creates the container (which starts the bootstrap sensor). On the main queue.
  static std::shared_ptr<AppDelegate> make(Environment environment);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch, in its fixed order.
  void applicationDidFinishLaunching();
  // At most once per process; a second call is ignored with a warning.
  void startExam(const SignInResponse& signIn, std::optional<Date> resumedClosedAt);
  // The quit decision; `later` ends in Application::quit() once the quit from the system is done.
  // `receivedAt`: the uptime at which the system's request came in; none: now.
  TerminateReply applicationShouldTerminate(SystemQuitReason reason,
                                            std::optional<double> receivedAt = std::nullopt);
  // A quit request from anywhere: decided, and carried out when the answer is now.
  void requestQuit(SystemQuitReason reason, std::optional<double> receivedAt = std::nullopt);
  // After the event loop, before main returns: the container's end of the process (see
  // SensorContainer::endOfProcess). False when something did not finish within `seconds`.
  bool applicationWillTerminate(double seconds);
  void menuDidSelect(MenuAction action);

  // From the login controller.
  void didSignIn(LoginController& controller, const SignInResponse& signIn) override;
  void didCancel(LoginController& controller) override;

  bool isLoggedIn() const;
  const std::shared_ptr<SensorContainer>& container() const { return container_; }
  const std::shared_ptr<StatusBarController>& statusBarController() const { return statusBar_; }
  const std::shared_ptr<PopoverController>& popoverController() const { return popover_; }
  const std::shared_ptr<OverlayLogoController>& overlayLogoController() const { return logo_; }

  // The popovers' display time for a configured value in seconds: 10 unless it is above 0.
  static double displayTime(std::int64_t notifyBoxDisplayTime);

 private:
  struct Key {};

 public:
  AppDelegate(Key, Environment environment);

 private:
  void resumeCheck(SignInResponse signIn, Date closedAt);
  void resume(bool granted, SignInResponse signIn, Date closedAt);
  void handOver(const SignInResponse& signIn, std::optional<Date> resumedClosedAt);
  void installBeginHook();
  void trace(const char* text);
  LoggerUtil& logger() const;

  const Environment env_;
  // All of the below on the main queue only.
  std::shared_ptr<StatusBarController> statusBar_;
  std::shared_ptr<PopoverController> popover_;
  std::shared_ptr<LoginController> login_;
  std::shared_ptr<OverlayLogoController> logo_;
  std::shared_ptr<ExamBridge> bridge_;
  std::shared_ptr<SensorContainer> container_;
  bool isLoggedIn_ = false;
  bool examStarted_ = false;
  bool handedOver_ = false;
};

}  // namespace qv
