#pragma once

#include <functional>
#include <memory>

#include "ui/ExamBridge.h"

namespace qv {

class PermissionsContext;
struct SensorDependencies;

// What the application delegate needs of the exam's interface: the tray item with its menu, the
// notification popovers, the floating logo and the bridge that feeds them. Free of Qt, so that the
// delegate can be tested without a display; the widgets implement it.

// The actions of the tray item's menu.
enum class MenuAction { openLog, openPermissions, quit };

class StatusBarController {
 public:
  virtual ~StatusBarController() = default;
  // Whether the tray item has a button that popovers can point at.
  virtual bool hasButton() const = 0;
  // Set once a shutdown runs: the menu no longer offers to quit.
  virtual void setShutdownDisabled(bool disabled) = 0;
  // Takes the menu away from the tray item and disables its button.
  virtual void removeMenuAndDisableButton() = 0;
  virtual void showMenu() = 0;
  // The chosen menu action; for quit only after the student confirmed it. On the main queue.
  virtual void setOnSelect(std::function<void(MenuAction)> onSelect) = 0;
};

class PopoverController {
 public:
  virtual ~PopoverController() = default;
  // Anchors the popovers at the tray item's button; false: no anchor.
  virtual void setAnchoredAtStatusItem(bool anchored) = 0;
  // How long a notification popover stays, in seconds.
  virtual void setDisplayTime(double seconds) = 0;
  virtual void showPermissionsPopover() = 0;
};

class OverlayLogoController {
 public:
  virtual ~OverlayLogoController() = default;
  struct Placement {
    double width = 40;
    double height = 40;
    int level = 25;
    double margin = 16;
  };
  // Shows the logo on the main screen; false when there is no main screen (no window is made).
  virtual bool show(ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions,
                    Placement placement) = 0;
  virtual void setOnLogoTapped(std::function<void()> onTapped) = 0;
  // Orders the window out and drops it; nothing when there is none.
  virtual void dropWindow() = 0;
};

// Makes the controllers above.
class ExamInterface {
 public:
  virtual ~ExamInterface() = default;
  virtual std::shared_ptr<PopoverController> makePopoverController(
      const SensorDependencies& dependencies) = 0;
  virtual std::shared_ptr<ExamBridge> makeExamBridge() = 0;
  virtual std::shared_ptr<StatusBarController> makeStatusBarController(
      ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions) = 0;
  virtual std::shared_ptr<OverlayLogoController> makeOverlayLogoController() = 0;
  // Opens the log in a terminal window.
  virtual void openLogInTerminal() = 0;
};

// The application object: its presence on the desktop and its end.
class Application {
 public:
  enum class ActivationPolicy { regular, accessory };
  virtual ~Application() = default;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  // Ends the event loop; the process exits with status 0.
  virtual void quit() = 0;
};

}  // namespace qv
