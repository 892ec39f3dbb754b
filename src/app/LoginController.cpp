#include "app/LoginController.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/Formats.h"
#include "runtime/Fatal.h"
#include "session/SensorDependencies.h"

namespace qv {

namespace {

constexpr const char* kSetupTitle = "Gør klar til eksamen";
constexpr WindowSize kSetupSize{450, 700};
constexpr WindowSize kSetupMinimumSize{300, 300};
constexpr double kLoginWidth = 600;
constexpr WindowSize kLoginMinimumSize{500, 400};

// Fits the login window on the screen, within bounds that keep the web login usable.
double loginHeight(std::optional<double> visibleHeight) {
  if (!visibleHeight) return 640;
  return std::min(std::max(*visibleHeight - 60, 600.0), 860.0);
}

}  // namespace

std::shared_ptr<LoginController> LoginController::make(const SensorDependencies& dependencies,
                                                       std::shared_ptr<WindowHost> host) {
  return std::make_shared<LoginController>(Key{}, dependencies.permissions, dependencies.network,
                                           std::move(host));
}

LoginController::LoginController(Key, std::shared_ptr<PermissionsContext> permissions,
                                 std::shared_ptr<NetworkContext> network, std::shared_ptr<WindowHost> host)
    : permissions_(std::move(permissions)), network_(std::move(network)), host_(std::move(host)) {}

void LoginController::setDelegate(std::weak_ptr<LoginControllerDelegate> delegate) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  delegate_ = std::move(delegate);
}

void LoginController::runPermissions() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  auto onCompletion = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->continueToLogin();
  };
  present(host_->makePermissionsSetupWindow(WindowSpec{kSetupTitle, kSetupSize, kSetupMinimumSize},
                                            std::move(onCompletion), permissions_, network_));
}

void LoginController::runLogin() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  auto onLogin = [weak = weak_from_this()](const SignInResponse& signIn) {
    if (auto self = weak.lock()) self->signedIn(signIn);
  };
  const WindowSpec spec{"Quorvantis " + versionNumber() + " login",
                        WindowSize{kLoginWidth, loginHeight(host_->mainScreenVisibleHeight())},
                        kLoginMinimumSize};
  present(host_->makeLoginWindow(spec, std::move(onLogin), [] {}));
}

void LoginController::present(std::unique_ptr<HostedWindow> window) {
  window->setOnWindowClose([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->cancelled();
  });
  window_ = std::move(window);
  window_->show();
}

void LoginController::continueToLogin() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (window_) window_->close();
  window_.reset();
  // Built once the setup window has gone.
  host_->runOnNextLoopPass([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runLogin();
  });
}

void LoginController::signedIn(const SignInResponse& signIn) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (std::unique_ptr<HostedWindow> window = std::exchange(window_, nullptr)) {
    window->setOnWindowClose(nullptr);
    window->orderOut();
    window->close();
  }
  if (auto delegate = delegate_.lock()) delegate->didSignIn(*this, signIn);
}

void LoginController::cancelled() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  window_.reset();
  if (auto delegate = delegate_.lock()) delegate->didCancel(*this);
}

}  // namespace qv
