#pragma once

// The application's surroundings that its delegate tests share: the container, session and outbox of a
// container world, the login controller on fake windows, and the system's quit on fake requests.
#include <memory>
#include <ostream>

#include "app/AppDelegate.h"
#include "app/LoginController.h"
#include "outbox/SystemQuit.h"
#include "support/ContainerWorld.h"
#include "support/FakeQuitRequests.h"
#include "support/FakeWindowHost.h"

namespace qv::test {

// What the test stands in for; what the environment makes along the way lands in `login` and `quit`.
struct AppParts {
  std::shared_ptr<Application> application;
  std::shared_ptr<ExamInterface> interface;
  std::shared_ptr<FakeWindowHost> windows;
  std::shared_ptr<FakeQuitRequests> requests;
  std::shared_ptr<LoginController>* login = nullptr;
  std::shared_ptr<SystemQuit>* quit = nullptr;
};

// The delegate's environment on `w`; the test adds the screen-recording answers and the approval.
inline AppDelegate::Environment appEnvironment(ContainerWorld& w, const AppParts& parts, std::ostream* out) {
  AppDelegate::Environment env;
  env.makeContainer = [&w](std::shared_ptr<AppTerminator> terminator) {
    auto containerEnv = w.environment();
    containerEnv.terminator = std::move(terminator);
    return w.makeContainer(containerEnv);
  };
  env.application = parts.application;
  env.interface = parts.interface;
  env.makeLogin = [windows = parts.windows, login = parts.login](const SensorDependencies& dependencies) {
    *login = LoginController::make(dependencies, windows);
    return *login;
  };
  env.resume = w.resume;
  env.token = w.token;
  env.store = w.store;
  *parts.quit = std::make_shared<SystemQuit>(
      SystemQuit::Dependencies{parts.requests, w.platformFakes.sessionEvents, w.log.get()});
  env.systemQuit = *parts.quit;
  env.out = out;
  env.logger = w.log.get();
  return env;
}

}  // namespace qv::test
