#pragma once

#include <memory>
#include <string>

#include "permissions/Check.h"
#include "ui/ExamInterface.h"
#include "ui/QtOverlayLogoController.h"

namespace qv {
namespace platform {
class TerminalLauncher;
}

class InputMonitoringProbe;
class NotificationCenter;
class ShowLogCommand;
class QtOverlayLogoController;
class QtPopoverController;
class QtStatusBarController;

// The exam's interface in Qt: the tray item with its menu, the notice and permissions popovers anchored
// at the tray icon (at the top right where there is no tray) and kept clear of the floating logo, and
// the logo, which opens the menu where there is no tray. Main queue.
class QtExamInterface final : public ExamInterface {
 public:
  // `terminal` shows the log; `desktop` serves the logo's window; `center` carries the session's notices to
  // the controllers; required. `probe`: the process's input-monitoring probe, for the permissions popover;
  // `services` open the settings of a missing permission from the popover and the tray; required.
  // `runtimeFolder`: the session's runtime folder ($XDG_RUNTIME_DIR), for the log's script; empty: none.
  QtExamInterface(std::shared_ptr<platform::TerminalLauncher> terminal, LogoDesktop desktop,
                  NotificationCenter* center, std::shared_ptr<InputMonitoringProbe> probe,
                  Check::Services services, std::string runtimeFolder);
  ~QtExamInterface() override;

  std::shared_ptr<PopoverController> makePopoverController(const SensorDependencies& dependencies) override;
  std::shared_ptr<ExamBridge> makeExamBridge() override;
  std::shared_ptr<StatusBarController> makeStatusBarController(
      ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions) override;
  std::shared_ptr<OverlayLogoController> makeOverlayLogoController() override;
  void openLogInTerminal() override;

 private:
  void connect();

  const LogoDesktop desktop_;
  NotificationCenter* const center_;
  const std::shared_ptr<InputMonitoringProbe> probe_;
  const Check::Services services_;
  std::unique_ptr<ShowLogCommand> showLog_;
  // Made one after the other by the delegate; tied together as each arrives.
  std::weak_ptr<QtPopoverController> popover_;
  std::weak_ptr<QtStatusBarController> statusBar_;
  std::weak_ptr<QtOverlayLogoController> logo_;
};

}  // namespace qv
