#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class NetworkContext;
class PermissionsContext;
struct SignInResponse;

// Sizes in the toolkit's logical units (points).
struct WindowSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// How a window is made: a titled, closable, resizable window, centred on the screen.
struct WindowSpec {
  std::string title;
  WindowSize initialSize;
  WindowSize minimumSize;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// One top-level window holding one content view. The window stays alive when closed, as long as this
// object exists. Main queue only. The object may be dropped from inside its own onWindowClose action.
class HostedWindow {
 public:
  virtual ~HostedWindow() = default;

  // Activates the application and brings the window to the front as the key window.
  virtual void show() = 0;
  // Takes the window off the screen without closing it.
  virtual void orderOut() = 0;
  // Closes the window from the program: this never counts as the student closing it, so the
  // onWindowClose action does not run.
  virtual void close() = 0;
  // Runs when the student closes the window with its close button; none at creation, none to clear.
  virtual void setOnWindowClose(std::function<void()> action) = 0;
};

// Makes the windows shown before sign-in and answers what their placement needs. Main queue only.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // A window whose content is the permission setup view; it calls `onCompletion` when the student
  // goes on to the login.
  virtual std::unique_ptr<HostedWindow> makePermissionsSetupWindow(
      const WindowSpec& spec, std::function<void()> onCompletion,
      std::shared_ptr<PermissionsContext> permissions, std::shared_ptr<NetworkContext> network) = 0;
  // A window whose content is the start view; it calls `onLogin` with the answer of a sign-in.
  virtual std::unique_ptr<HostedWindow> makeLoginWindow(const WindowSpec& spec,
                                                        std::function<void(const SignInResponse&)> onLogin,
                                                        std::function<void()> onCancel) = 0;

  // The height of the main screen's visible area (without panels), or none without a screen.
  virtual std::optional<double> mainScreenVisibleHeight() const = 0;
  // Runs `task` on the next pass of the event loop, after what is being handled now has finished.
  virtual void runOnNextLoopPass(std::function<void()> task) = 0;
};

}  // namespace qv
