#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/Check.h"
#include "runtime/NotificationCenter.h"
#include "session/PermissionsContext.h"

namespace qv {

class InputMonitoringProbe;
class RepeatingTimer;

// The permission overview that the student opens from the tray menu during the exam: screen recording
// always, keystroke monitoring once it matters, and every browser that refuses automation, each with its
// state and, when missing, the way to fix it. Re-reads the mask on every "PermissionsDidChange" and the
// input-monitoring grant every 2 seconds, for as long as it lives (one per opening). Writes nothing.
// Free of Qt. Main queue only.
class PermissionsPopoverModel : public std::enable_shared_from_this<PermissionsPopoverModel> {
 public:
  // What the popover needs of the keystroke counting.
  struct KeystrokeAccess {
    // Access was asked for at least once, or this exam counts keystrokes.
    std::function<bool()> rowShown;
    std::function<bool()> granted;
    std::function<void(bool activate)> requestAccess;
    std::function<void()> openSettings;

    static KeystrokeAccess of(std::shared_ptr<InputMonitoringProbe> probe);
  };

  struct Row {
    std::string title;
    bool isGranted = false;
    // What pressing the missing state does.
    std::function<void()> action;
  };

  struct Content {
    // "Skærmoptagelse", then "Tastaturaktivitet" when shown.
    std::vector<Row> permissions;
    // The denied browsers in ascending order of their mask bit; their section is drawn only when not empty.
    std::vector<Row> deniedBrowsers;
  };

  static constexpr double kTickInterval = 2.0;
  static constexpr double kSettingsDelay = 0.5;
  static constexpr const char* kScreenCapturePane =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

  // Reads the mask and the grant once now. `services` open the panes of the missing states; they and
  // `center` are required.
  static std::shared_ptr<PermissionsPopoverModel> make(std::shared_ptr<PermissionsContext> permissions,
                                                       KeystrokeAccess keystroke, Check::Services services,
                                                       NotificationCenter* center);
  ~PermissionsPopoverModel();
  PermissionsPopoverModel(const PermissionsPopoverModel&) = delete;
  PermissionsPopoverModel& operator=(const PermissionsPopoverModel&) = delete;

  // The rows as they stand; whether the keystroke row is shown is asked anew at each call.
  Content content() const;
  // Runs after every new mask and every tick, so that the view draws the content again.
  void setOnChange(std::function<void()> onChange);

  // "safari" → "Safari"; every word upper case first, lower case after.
  static std::string capitalised(std::string_view name);

 private:
  struct Key {};

 public:
  PermissionsPopoverModel(Key, std::shared_ptr<PermissionsContext> permissions, KeystrokeAccess keystroke,
                          Check::Services services, NotificationCenter& center);

 private:
  void start();
  void changed();

  const std::shared_ptr<PermissionsContext> permissions_;
  const KeystrokeAccess keystroke_;
  const Check::Services services_;
  NotificationCenter& center_;
  NotificationCenter::ObserverId subscription_ = 0;
  std::shared_ptr<RepeatingTimer> tick_;

  // Main queue only.
  PermissionsContext::Snapshot snapshot_;
  bool keystrokeTapAlive_ = false;
  std::function<void()> onChange_;
};

}  // namespace qv
