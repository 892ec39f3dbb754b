#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/DelayedTask.h"
#include "runtime/NotificationCenter.h"

namespace qv {

class LoggerUtil;
struct ExamExtensionSnapshot;
struct ExamStateSnapshot;

// The popovers that hang under the tray item: the notices of the exam's changes and the permissions
// popover. Turns the session's state and time notifications into notices, shows them one at a time,
// pins a notice only to an anchor that has settled near the top of its screen, or near any edge for an
// anchor that says it may dock there (checked again every
// 0.2 s, given up after 27 checks), closes it after the display time or on a click. Free of Qt: a
// Presenter draws. Everything on the main queue.
class PopoverModel : public std::enable_shared_from_this<PopoverModel> {
 public:
  // Desktop coordinates, y growing downwards.
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
  };

  // The anchor as one check sees it.
  struct Anchor {
    std::optional<Rect> window;  // the frame of the window that holds it; none: no window
    bool visible = false;        // that window is on screen
    std::optional<Rect> screen;  // the frame of its screen; none: on no screen
    // A tray that docks at any edge of its screen (as X11 trays do): settled near any edge, not only
    // near the top.
    bool anyEdge = false;
  };
  // Asked once per anchor check; none: there is nothing to anchor at.
  using AnchorProvider = std::function<std::optional<Anchor>()>;

  struct Notice {
    std::optional<std::string> title;
    std::optional<std::string> message;
    std::optional<std::string> icon;  // the name of one of the state images
    bool operator==(const Notice&) const = default;
  };

  // Draws the popovers. Called on the main queue.
  class Presenter {
   public:
    virtual ~Presenter() = default;
    // Pins `notice` below the anchor; a click on it is reported with dismissCurrentNotification(true).
    virtual void showNotice(const Notice& notice, const Anchor& anchor) = 0;
    virtual void closeNotice() = 0;
    // A new permissions popover below the anchor, in place of any earlier one.
    virtual void showPermissions(const Anchor& anchor) = 0;
  };

  struct Dependencies {
    // Must outlive the model.
    Presenter* presenter = nullptr;
    // Required.
    NotificationCenter* center = nullptr;
    // `logger` required; `out` null: standard output for the traces.
    LoggerUtil* logger = nullptr;
    std::ostream* out = nullptr;
  };

  static constexpr double kRetryDelay = 0.2;
  static constexpr double kFallbackDisplayTime = 10.0;
  // Failed checks in a row after which the weaker test may accept the anchor, and after which the
  // notices are dropped.
  static constexpr int kWeakTestAfter = 24;
  static constexpr int kGiveUpAfter = 26;
  // A settled anchor's middle lies within this distance of its screen's top (of any edge, for anyEdge).
  static constexpr double kTopBand = 60.0;
  static constexpr const char* kGiveUpLine = "Besked kunne ikke vises: statusikonet er ikke på plads";
  static constexpr const char* kClickLine = "Besked lukket af eleven (klik)";

  // Subscribes for as long as the model lives. On the main queue.
  static std::shared_ptr<PopoverModel> make(Dependencies dependencies);
  ~PopoverModel();
  PopoverModel(const PopoverModel&) = delete;
  PopoverModel& operator=(const PopoverModel&) = delete;

  // Empty: no anchor (as before the exam starts).
  void setAnchorProvider(AnchorProvider provider);
  // Seconds a notice stays; 10 at start, and 10 is used whenever it is not above 0.
  void setDisplayTime(double seconds);
  double displayTime() const;

  void enqueueNotification(std::optional<std::string> title, std::optional<std::string> message,
                           std::optional<std::string> icon);
  // Closes the notice shown now (if any) and goes on with the next.
  void dismissCurrentNotification(bool byUser);
  void showPermissionsPopover();

  bool isShowingNotice() const;
  std::size_t pendingCount() const;

  // A stand-in anchor at the top right of `screen` for when the tray tells nothing of its icon; a
  // steady one passes the anchor test on its second check.
  static Rect topRightAnchor(const Rect& screen);

 private:
  struct Key {};

 public:
  PopoverModel(Key, Dependencies dependencies);

 private:
  void subscribe();
  void onStateChange(const ExamStateSnapshot* state);
  void onTimeChange(const ExamExtensionSnapshot& extension);
  void showNextNotification();
  void scheduleRetry();
  bool anchorIsReady(const std::optional<Anchor>& anchor);
  static bool anchorIsVisible(const std::optional<Anchor>& anchor);
  void trace(const std::string& text);

  Presenter& presenter_;
  NotificationCenter& center_;
  LoggerUtil& logger_;
  std::ostream& out_;
  std::vector<NotificationCenter::ObserverId> subscriptions_;

  // Main queue only.
  AnchorProvider anchorProvider_;
  bool showingNotice_ = false;
  double displayTime_ = kFallbackDisplayTime;
  std::deque<Notice> pending_;
  std::optional<DelayedTask> dismissWork_;
  int anchorAttempts_ = 0;
  bool anchorRetryScheduled_ = false;
  std::optional<Rect> lastAnchorFrame_;
};

}  // namespace qv
