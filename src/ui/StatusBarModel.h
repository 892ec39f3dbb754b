#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/MissingPermission.h"
#include "runtime/NotificationCenter.h"
#include "session/ExamContext.h"
#include "ui/ExamBridge.h"
#include "ui/ExamInterface.h"

namespace qv {

class NetworkContext;
class PermissionsContext;

// The five state images, shared with the floating logo.
enum class StatusIcon { magenta, red, yellow, green, blue };

// The image's resource name: "magenta", "red", "yellow", "green" or "blue".
std::string_view statusIconName(StatusIcon icon);

// The first rule that holds: a missing permission (only counted while waiting or in progress), offline,
// waiting, in progress, anything else (also no state yet).
StatusIcon statusIconFor(std::optional<ExamContext::State> state, bool isOnline, bool permissionMissing);

// The identifier of the menu item that chooses `action`: "openLog", "openPermissions" or "quit".
std::string_view menuActionName(MenuAction action);
std::optional<MenuAction> menuActionNamed(std::string_view identifier);

// A key equivalent. Control stands where the other platform has Command.
struct MenuShortcut {
  char key = 0;  // lower case
  bool control = false;
  bool alt = false;
  bool operator==(const MenuShortcut&) const = default;
};

struct MenuItem {
  enum class Kind { header, separator, action };
  Kind kind = Kind::separator;
  std::string title;
  std::optional<MenuAction> action;
  std::optional<MenuShortcut> shortcut;
  // Shown in place of the item before it while Alt is held.
  bool alternate = false;
};

// The texts of the quit question. Return answers with the cancel button; the confirm button has no key.
struct QuitConfirmation {
  std::string message;
  std::string informativeText;
  std::string cancelTitle;   // the first button
  std::string confirmTitle;  // the second button
};

// What the model drives: the tray item, its menu and the quit question. Main queue only.
class StatusBarView {
 public:
  virtual ~StatusBarView() = default;
  // Whether a tray icon exists (it shows the image and anchors the popovers).
  virtual bool hasButton() const = 0;
  virtual void setIcon(StatusIcon icon) = 0;
  // With the menu attached a click on the icon opens it; detached, the click comes to the model.
  virtual void setMenuAttached(bool attached) = 0;
  virtual void setButtonEnabled(bool enabled) = 0;
  // At the tray icon when there is one, else where the floating logo is.
  virtual void popUpMenu() = 0;
  // Asks the question; `answered` runs once on the main queue, true when the student confirmed.
  virtual void confirmQuit(const QuitConfirmation& texts, std::function<void(bool confirmed)> answered) = 0;
};

// The tray item's logic without Qt: the icon from the exam state, the network and a missing permission,
// the menu's attachment, the click path through the settings of a missing permission, and the confirmed
// quit. Lives on the main queue; made, used and released there.
class StatusBarModel final : public StatusBarController, public std::enable_shared_from_this<StatusBarModel> {
 public:
  using OpenSettings = std::function<void(MissingPermission permission, std::function<void()> opened)>;

  struct Dependencies {
    std::shared_ptr<ExamBridge> bridge;
    std::shared_ptr<PermissionsContext> permissions;
    // Required.
    NotificationCenter* center = nullptr;
    // The context whose notices count; null: any network context's.
    std::shared_ptr<NetworkContext> network;
    // Opens the settings of a missing permission; required.
    OpenSettings openSettings;
  };

  // Shows the first icon, attaches the menu and subscribes to the bridge, the network and the
  // permissions. `view` is held weakly; nothing is shown once it is gone. Main queue.
  static std::shared_ptr<StatusBarModel> make(Dependencies dependencies, std::weak_ptr<StatusBarView> view);
  ~StatusBarModel() override;
  StatusBarModel(const StatusBarModel&) = delete;
  StatusBarModel& operator=(const StatusBarModel&) = delete;

  static const std::vector<MenuItem>& menuItems();
  static const QuitConfirmation& quitConfirmation();
  // The action whose menu item has `shortcut`; none for any other chord.
  static std::optional<MenuAction> actionForShortcut(MenuShortcut shortcut);

  // StatusBarController
  bool hasButton() const override;
  void setShutdownDisabled(bool disabled) override;
  void removeMenuAndDisableButton() override;
  // The same as a click on the icon.
  void showMenu() override;
  void setOnSelect(std::function<void(MenuAction)> onSelect) override;

  // A click on the icon while the menu is detached (or any click where the view routes them here).
  void iconClicked();
  // A menu item was chosen by its identifier; identifiers that name no action are ignored.
  void menuItemChosen(std::string_view identifier);
  void perform(MenuAction action);

  // For the view and tests. Main queue.
  StatusIcon icon() const;
  bool menuAttached() const;
  bool isOnline() const;
  bool shutdownDisabled() const;

 private:
  struct Key {};

 public:
  StatusBarModel(Key, Dependencies dependencies, std::weak_ptr<StatusBarView> view);

 private:
  void start();
  void bind();
  void updateIcon();
  // The permission to ask for first, counted only while the exam waits or runs.
  std::optional<MissingPermission> pinkMissing() const;
  void popUpMenu();

  const std::shared_ptr<ExamBridge> bridge_;
  const std::shared_ptr<PermissionsContext> permissions_;
  NotificationCenter& center_;
  const OpenSettings openSettings_;
  const std::weak_ptr<NetworkContext> network_;
  const bool anyNetwork_;
  const std::weak_ptr<StatusBarView> view_;
  std::vector<NotificationCenter::ObserverId> subscriptions_;  // set in bind(), removed in the destructor
  // Main queue only.
  std::optional<ExamBridge::ObserverId> bridgeObserver_;
  std::function<void(MenuAction)> onSelect_;
  bool shutdownDisabled_ = false;
  // The last value announced by the network; the context is not read at creation.
  bool isOnline_ = true;
  bool menuAttached_ = false;
  StatusIcon icon_ = StatusIcon::blue;
};

}  // namespace qv
