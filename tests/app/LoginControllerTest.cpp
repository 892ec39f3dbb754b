#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/LoginController.h"
#include "core/Formats.h"
#include "core/api/SignInResponse.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"
#include "session/SensorDependencies.h"
#include "support/FakeWindowHost.h"
#include "support/TestHome.h"

namespace qv {
namespace {

using test::FakeWindow;

class RecordingDelegate final : public LoginControllerDelegate {
 public:
  void didSignIn(LoginController& controller, const SignInResponse& signIn) override {
    events.push_back("signIn " + signIn.token);
    controllers.push_back(&controller);
  }
  void didCancel(LoginController& controller) override {
    events.emplace_back("cancel");
    controllers.push_back(&controller);
  }

  std::vector<std::string> events;  // main queue
  std::vector<LoginController*> controllers;
};

void onMain(const std::function<void()>& work) {
  mainQueue()->sync(work);
}

class LoginControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    onMain([&] {
      controller = LoginController::make(dependencies(), host);
      controller->setDelegate(delegate);
    });
  }
  void TearDown() override {
    onMain([&] { controller.reset(); });
  }

  SensorDependencies dependencies() const {
    SensorDependencies made;
    made.permissions = permissions;
    return made;
  }

  // Shows the setup window, presses its continue button and lets the next loop pass run.
  std::shared_ptr<FakeWindow> openLoginWindow() {
    onMain([&] {
      controller->runPermissions();
      host->windows.back()->onCompletion();
      host->runNextPass();
    });
    return host->windows.back();
  }

  test::TempFolder config{"qv-login"};
  NotificationCenter center;
  std::shared_ptr<PermissionsContext> permissions = std::make_shared<PermissionsContext>(
      DefaultsFolder::make(config.path() / "quorvantis")->suite("quorvantis"), center);
  std::shared_ptr<test::FakeWindowHost> host = std::make_shared<test::FakeWindowHost>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<LoginController> controller;
};

TEST_F(LoginControllerTest, SetupWindowIsShownWithItsCloseActionAndThePermissions) {
  onMain([&] { controller->runPermissions(); });
  ASSERT_EQ(host->windows.size(), 1u);
  const FakeWindow& setup = *host->windows[0];
  EXPECT_EQ(setup.kind, FakeWindow::Kind::permissionsSetup);
  EXPECT_EQ(setup.spec, (WindowSpec{"Gør klar til eksamen", {450, 700}, {300, 300}}));
  EXPECT_EQ(setup.permissions, permissions);
  EXPECT_EQ(setup.calls, std::vector<std::string>{"show"});
  EXPECT_TRUE(setup.onWindowClose);
}

TEST_F(LoginControllerTest, LoginWindowFitsTheScreen) {
  struct Case {
    std::optional<double> visibleHeight;
    double height;
  };
  const Case cases[] = {
      {700, 640}, {1000, 860}, {600, 600}, {std::nullopt, 640}, {661, 601}, {920, 860}, {0, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "visible height " << c.visibleHeight.value_or(-1));
    host->visibleHeight = c.visibleHeight;
    onMain([&] { controller->runLogin(); });
    const FakeWindow& login = *host->windows.back();
    EXPECT_EQ(login.kind, FakeWindow::Kind::login);
    EXPECT_EQ(login.spec,
              (WindowSpec{"Quorvantis " + versionNumber() + " login", {600, c.height}, {500, 400}}));
    EXPECT_EQ(login.calls, std::vector<std::string>{"show"});
  }
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(LoginControllerTest, ContinueClosesTheSetupWindowAndOpensTheLoginOnTheNextPass) {
  onMain([&] {
    controller->runPermissions();
    host->windows[0]->onCompletion();
  });
  const FakeWindow& setup = *host->windows[0];
  EXPECT_EQ(setup.calls, (std::vector<std::string>{"show", "close"}));
  EXPECT_TRUE(setup.released);
  EXPECT_EQ(host->windows.size(), 1u) << "the login window must wait for the next loop pass";

  onMain([&] { EXPECT_EQ(host->runNextPass(), 1u); });
  ASSERT_EQ(host->windows.size(), 2u);
  const FakeWindow& login = *host->windows[1];
  EXPECT_EQ(login.kind, FakeWindow::Kind::login);
  EXPECT_EQ(login.calls, std::vector<std::string>{"show"});
  EXPECT_TRUE(login.onWindowClose);
  EXPECT_TRUE(delegate->events.empty());
}

TEST_F(LoginControllerTest, StudentClosingEitherWindowCancelsOnce) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FakeWindow>()> open;
  };
  const std::vector<Case> cases = {
      {"setup",
       [&] {
         onMain([&] { controller->runPermissions(); });
         return host->windows.back();
       }},
      {"login", [&] { return openLoginWindow(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate->events.clear();
    delegate->controllers.clear();
    const std::shared_ptr<FakeWindow> window = c.open();
    onMain([&] { window->studentCloses(); });
    EXPECT_EQ(delegate->events, std::vector<std::string>{"cancel"});
    EXPECT_EQ(delegate->controllers, std::vector<LoginController*>{controller.get()});
    EXPECT_TRUE(window->released);
    EXPECT_EQ(window->calls, std::vector<std::string>{"show"}) << "the student's close is not closed again";
    onMain([&] { window->studentCloses(); });
    EXPECT_EQ(delegate->events.size(), 1u);
  }
}

TEST_F(LoginControllerTest, SignInClosesTheLoginWindowAndReportsTheAnswerOnce) {
  const std::shared_ptr<FakeWindow> login = openLoginWindow();
  SignInResponse answer;
  answer.token = "token-1";
  onMain([&] { login->onLogin(answer); });
  EXPECT_EQ(login->calls, (std::vector<std::string>{"show", "orderOut", "close"}));
  EXPECT_FALSE(login->onWindowClose) << "cleared before the close";
  EXPECT_TRUE(login->released);
  EXPECT_EQ(delegate->events, std::vector<std::string>{"signIn token-1"});
  EXPECT_EQ(delegate->controllers, std::vector<LoginController*>{controller.get()});

  // A close arriving after the sign-in is nobody's cancel.
  onMain([&] { login->studentCloses(); });
  EXPECT_EQ(delegate->events.size(), 1u);
}

TEST_F(LoginControllerTest, WithoutADelegateTheActionsOnlyDropTheWindow) {
  delegate.reset();
  const std::shared_ptr<FakeWindow> login = openLoginWindow();
  onMain([&] { login->onLogin(SignInResponse{}); });
  EXPECT_TRUE(login->released);
  EXPECT_EQ(login->calls, (std::vector<std::string>{"show", "orderOut", "close"}));

  onMain([&] { controller->runPermissions(); });
  const std::shared_ptr<FakeWindow> setup = host->windows.back();
  onMain([&] { setup->studentCloses(); });
  EXPECT_TRUE(setup->released);
  EXPECT_EQ(host->windows.size(), 3u);
}

TEST_F(LoginControllerTest, ActionsDoNothingOnceTheControllerIsGone) {
  onMain([&] {
    controller->runPermissions();
    host->windows[0]->onCompletion();
    controller.reset();
    host->runNextPass();
  });
  EXPECT_EQ(host->windows.size(), 1u) << "no login window for a controller that is gone";

  onMain([&] {
    controller = LoginController::make(dependencies(), host);
    controller->setDelegate(delegate);
  });
  const std::shared_ptr<FakeWindow> login = openLoginWindow();
  onMain([&] {
    controller.reset();
    login->onLogin(SignInResponse{});
  });
  EXPECT_TRUE(delegate->events.empty());
}

}  // namespace
}  // namespace qv
