#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/WindowHost.h"

namespace qv::test {

// What a FakeWindowHost window was made with and what happened to it. Kept by the host after the
// window object is dropped, so a test can look at it afterwards. Main queue only, like the real one.
struct FakeWindow {
  enum class Kind { permissionsSetup, login };

  Kind kind = Kind::permissionsSetup;
  WindowSpec spec;
  // The content's callbacks, for the test to press: the setup view's continue, the start view's sign-in.
  std::function<void()> onCompletion;
  std::shared_ptr<PermissionsContext> permissions;
  std::shared_ptr<NetworkContext> network;
  std::function<void(const SignInResponse&)> onLogin;
  std::function<void()> onCancel;

  std::function<void()> onWindowClose;
  std::vector<std::string> calls;  // "show", "orderOut", "close" (the program's), in order
  int closedByStudent = 0;
  bool released = false;  // the window object was dropped

  // The student presses the close button: runs the close action as a real window does. The action may
  // drop the window object.
  void studentCloses() {
    ++closedByStudent;
    if (!onWindowClose) return;
    const std::function<void()> action = onWindowClose;
    action();
  }
};

class FakeHostedWindow final : public HostedWindow {
 public:
  explicit FakeHostedWindow(std::shared_ptr<FakeWindow> record) : record_(std::move(record)) {}
  // Like the real window: once dropped, its close button reports to nobody.
  ~FakeHostedWindow() override {
    record_->released = true;
    record_->onWindowClose = nullptr;
  }

  void show() override { record_->calls.emplace_back("show"); }
  void orderOut() override { record_->calls.emplace_back("orderOut"); }
  void close() override { record_->calls.emplace_back("close"); }
  void setOnWindowClose(std::function<void()> action) override { record_->onWindowClose = std::move(action); }

 private:
  std::shared_ptr<FakeWindow> record_;
};

// Records every window it makes; the screen height is scripted, and the next loop pass runs when the
// test says so.
class FakeWindowHost final : public WindowHost {
 public:
  std::unique_ptr<HostedWindow> makePermissionsSetupWindow(const WindowSpec& spec,
                                                           std::function<void()> onCompletion,
                                                           std::shared_ptr<PermissionsContext> permissions,
                                                           std::shared_ptr<NetworkContext> network) override {
    auto record = std::make_shared<FakeWindow>();
    record->kind = FakeWindow::Kind::permissionsSetup;
    record->spec = spec;
    record->onCompletion = std::move(onCompletion);
    record->permissions = std::move(permissions);
    record->network = std::move(network);
    return add(std::move(record));
  }

  std::unique_ptr<HostedWindow> makeLoginWindow(const WindowSpec& spec,
                                                std::function<void(const SignInResponse&)> onLogin,
                                                std::function<void()> onCancel) override {
    auto record = std::make_shared<FakeWindow>();
    record->kind = FakeWindow::Kind::login;
    record->spec = spec;
    record->onLogin = std::move(onLogin);
    record->onCancel = std::move(onCancel);
    return add(std::move(record));
  }

  std::optional<double> mainScreenVisibleHeight() const override { return visibleHeight; }
  void runOnNextLoopPass(std::function<void()> task) override { nextPass.push_back(std::move(task)); }

  // Runs what was scheduled for the next pass (not what those tasks schedule in turn); returns how many.
  std::size_t runNextPass() {
    std::deque<std::function<void()>> due;
    due.swap(nextPass);
    for (auto& task : due) task();
    return due.size();
  }

  std::optional<double> visibleHeight = 900;
  std::vector<std::shared_ptr<FakeWindow>> windows;  // every window made, oldest first
  std::deque<std::function<void()>> nextPass;

 private:
  std::unique_ptr<HostedWindow> add(std::shared_ptr<FakeWindow> record) {
    windows.push_back(record);
    return std::make_unique<FakeHostedWindow>(std::move(record));
  }
};

}  // namespace qv::test
