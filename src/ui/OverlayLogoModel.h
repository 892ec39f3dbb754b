#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/NotificationCenter.h"
#include "session/ExamStateSnapshot.h"
#include "ui/ExamBridge.h"
#include "ui/ExamInterface.h"

namespace qv {

class PermissionsContext;

// The five state icons of the tray item and the floating logo, by their resource names.
enum class StateIcon { magenta, yellow, green, blue, red };
std::string_view stateIconName(StateIcon icon);

// A rectangle in screen coordinates, origin at the top left, y growing downwards.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What the floating logo shows: the icon for the exam's state, the network and the permissions; a
// cross-fade between its two copies and a springy bounce on every change of the state snapshot. The
// animations are data on the runtime's uptime, so the window only paints what this says at the moment.
// Main queue only.
class OverlayLogoModel : public std::enable_shared_from_this<OverlayLogoModel> {
 public:
  static constexpr double kFadeSeconds = 1.25;

  struct Keyframe {
    double delay;  // seconds after the state change
    double scale;
  };
  static constexpr std::array<Keyframe, 6> kBounce = {{
      {0.00, 1.18},
      {0.12, 0.88},
      {0.22, 1.10},
      {0.32, 0.96},
      {0.42, 1.04},
      {0.54, 1.00},
  }};

  // Each keyframe moves the scale with this spring, keeping the velocity it had.
  struct Spring {
    double mass = 1;
    double stiffness = 260;
    double damping = 16;
  };

  // Where the logo window goes: `placement.margin` inside the bottom-right corner of `visibleFrame`.
  static ScreenRect frame(const ScreenRect& visibleFrame, const OverlayLogoController::Placement& placement);

  // Observes the bridge, "PermissionsDidChange" and "NetworkAvailabilityDidChange" on `center` (required)
  // until released. Holds the bridge.
  static std::shared_ptr<OverlayLogoModel> make(ExamBridge& bridge,
                                                std::shared_ptr<PermissionsContext> permissions,
                                                NotificationCenter* center);
  ~OverlayLogoModel();
  OverlayLogoModel(const OverlayLogoModel&) = delete;
  OverlayLogoModel& operator=(const OverlayLogoModel&) = delete;

  // Called after every change of what is shown: the icon, a fade or a keyframe.
  void setOnChange(std::function<void()> onChange);

  // None before the first state snapshot.
  std::optional<StateIcon> icon() const;
  bool showTop() const;
  bool isNetworkOnline() const;
  bool permissionMissing() const;
  // The scale the last keyframe asked for.
  double targetScale() const;

  // The presented values at `uptime` (seconds of the runtime's uptime clock).
  double topOpacity(double uptime) const;
  double bottomOpacity(double uptime) const;
  double scale(double uptime) const;
  // Whether a fade or the spring still moves at `uptime`.
  bool isAnimating(double uptime) const;

 private:
  struct Key {};

 public:
  OverlayLogoModel(Key, std::shared_ptr<ExamBridge> bridge, std::shared_ptr<PermissionsContext> permissions,
                   NotificationCenter& center);

 private:
  // A value moved to a new target at `start` with the spring, from where it stood and at its velocity.
  struct SpringMotion {
    double start = 0;
    double from = 1;
    double velocity = 0;
    double target = 1;
    double valueAt(double uptime) const;
    double velocityAt(double uptime) const;
  };
  // The top copy's opacity eased from `from` towards `to` over kFadeSeconds, from `start`.
  struct Fade {
    double start = 0;
    double from = 1;
    double to = 1;
    double valueAt(double uptime) const;
  };

  void subscribe();
  void stateMayHaveChanged();
  void refreshPermission();
  void runRubberBounce();
  void applyKeyframe(double scale);
  void changed();

  const std::shared_ptr<ExamBridge> bridge_;
  const std::shared_ptr<PermissionsContext> permissions_;
  NotificationCenter& center_;
  ExamBridge::ObserverId bridgeObserver_ = 0;
  std::vector<NotificationCenter::ObserverId> subscriptions_;

  // Main queue only.
  std::optional<ExamStateSnapshot> lastState_;
  bool showTop_ = true;
  bool isNetworkOnline_ = true;
  bool permissionMissing_ = false;
  Fade fade_;
  SpringMotion scale_;
  std::function<void()> onChange_;
};

}  // namespace qv
