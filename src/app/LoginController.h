#pragma once

#include <memory>

#include "ui/WindowHost.h"

namespace qv {

class LoginController;
class NetworkContext;
class PermissionsContext;
struct SensorDependencies;
struct SignInResponse;

// Told by the login controller how the windows before sign-in ended. Main queue.
class LoginControllerDelegate {
 public:
  virtual ~LoginControllerDelegate() = default;
  virtual void didSignIn(LoginController& controller, const SignInResponse& signIn) = 0;
  // The student closed a window before signing in.
  virtual void didCancel(LoginController& controller) = 0;
};

// Shows the permission setup window, then the login window, and reports the sign-in or the student's
// close to its delegate. Everything on the main queue.
class LoginController : public std::enable_shared_from_this<LoginController> {
 public:
  static std::shared_ptr<LoginController> make(const SensorDependencies& dependencies,
                                               std::shared_ptr<WindowHost> host);

  // Held weakly.
  void setDelegate(std::weak_ptr<LoginControllerDelegate> delegate);

  void runPermissions();
  void runLogin();

 private:
  struct Key {};

 public:
  LoginController(Key, std::shared_ptr<PermissionsContext> permissions,
                  std::shared_ptr<NetworkContext> network, std::shared_ptr<WindowHost> host);

 private:
  void continueToLogin();
  void signedIn(const SignInResponse& signIn);
  void cancelled();
  void present(std::unique_ptr<HostedWindow> window);

  // All main queue.
  std::weak_ptr<LoginControllerDelegate> delegate_;
  std::unique_ptr<HostedWindow> window_;  // the window now shown
  const std::shared_ptr<PermissionsContext> permissions_;
  // The setup screen's network card starts from its state.
  const std::shared_ptr<NetworkContext> network_;
  const std::shared_ptr<WindowHost> host_;
};

}  // namespace qv
