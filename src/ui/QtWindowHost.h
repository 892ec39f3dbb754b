#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "permissions/Check.h"
#include "ui/StartView.h"
#include "ui/WindowHost.h"

namespace qv {

class NotificationCenter;
class SystemCheck;
struct Settings;

// A top-level Qt window around one content widget. Telling the student's close from ours: close()
// raises a flag around QWidget::close(), so only a close that arrives without it (the close button,
// the window manager, QWidget::close() from elsewhere) runs the onWindowClose action.
class QtHostedWindow final : public HostedWindow {
 public:
  // Takes `content` over. On the GUI thread.
  QtHostedWindow(const WindowSpec& spec, QWidget* content);
  // The window is deleted on a later pass of the loop: this object may go while its close is handled.
  ~QtHostedWindow() override;

  void show() override;
  void orderOut() override;
  void close() override;
  void setOnWindowClose(std::function<void()> action) override;

  QWidget* window() const;

 private:
  class Frame;
  QPointer<Frame> frame_;
};

// The Qt windows of the application, on the GUI thread.
class QtWindowHost final : public WindowHost {
 public:
  // The process's system checks, the services of its grant buttons and terms link, the settings and the
  // notification centre, for the setup screen; required.
  QtWindowHost(std::shared_ptr<SystemCheck> checks, Check::Services services,
               std::shared_ptr<const Settings> settings, NotificationCenter* center);

  // Gives the flows and the web pages of each new login window's start view. Without it the login
  // window shows a placeholder.
  void setStartViewParts(std::function<StartViewParts()> makeParts);

  std::unique_ptr<HostedWindow> makePermissionsSetupWindow(const WindowSpec& spec,
                                                           std::function<void()> onCompletion,
                                                           std::shared_ptr<PermissionsContext> permissions,
                                                           std::shared_ptr<NetworkContext> network) override;
  std::unique_ptr<HostedWindow> makeLoginWindow(const WindowSpec& spec,
                                                std::function<void(const SignInResponse&)> onLogin,
                                                std::function<void()> onCancel) override;
  std::optional<double> mainScreenVisibleHeight() const override;
  void runOnNextLoopPass(std::function<void()> task) override;

 private:
  std::function<StartViewParts()> makeStartViewParts_;
  const std::shared_ptr<SystemCheck> checks_;
  const Check::Services services_;
  const std::shared_ptr<const Settings> settings_;
  NotificationCenter* const center_;
};

}  // namespace qv
