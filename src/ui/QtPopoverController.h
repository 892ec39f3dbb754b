#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/SensorDependencies.h"
#include "ui/ExamInterface.h"
#include "ui/PermissionsPopoverModel.h"
#include "ui/PopoverModel.h"

class QVBoxLayout;

namespace qv {

class InputMonitoringProbe;
class LoggerUtil;
class NotificationCenter;

// One notice: the state icon, a bold title and the message. Frameless, above other windows and never
// taking the focus; a press anywhere on it runs `onClick`.
class NoticePopup final : public QWidget {
 public:
  NoticePopup(const PopoverModel::Notice& notice, std::function<void()> onClick);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::function<void()> onClick_;
};

class PermissionRowView;

// The permission overview: a column of rows, each "OK" with a check mark or a "Mangler" button that runs the
// row's action, and the section of refused browsers when there are any. Closes when the student clicks
// outside it, and only then; `onClosed` then runs.
class PermissionsPopup final : public QWidget {
 public:
  PermissionsPopup();
  // Rows already shown keep their place and change only where their answer changed; other rows are laid
  // out anew. The popup takes the size of its content, and stays open.
  void setContent(const PermissionsPopoverModel::Content& content);
  void setOnClosed(std::function<void()> onClosed);

  static constexpr int kColumnWidth = 280;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild(const PermissionsPopoverModel::Content& content);

  QVBoxLayout* outer_;
  QWidget* body_ = nullptr;
  // The rows of `body_` in content order (permissions, then browsers), and their titles per section.
  std::vector<PermissionRowView*> rows_;
  std::vector<std::vector<std::string>> titles_;
  std::function<void()> onClosed_;
};

// Where a popup of `size` goes: centred under `anchor` and kept inside `available`; over the anchor
// instead when there is no room below it (a tray at the bottom of the screen). When that would cover
// `keepClear` (the floating logo), beside it instead: left or right of it at the same height, else above
// or below it, whichever first fits inside `available`.
QRect popupFrame(const QRect& anchor, const QSize& size, const QRect& available,
                 const std::optional<QRect>& keepClear = std::nullopt);

// The popovers of the exam on the Qt side: the notices and the permissions popover as frameless windows
// placed at the anchor. On X11 the anchor is the tray icon's frame when the tray tells it, at whichever
// edge the tray docks, otherwise a stand-in at the top right of the primary screen, so that a desktop
// without a tray still shows them. Main queue (the Qt thread) only.
class QtPopoverController final : public PopoverController, private PopoverModel::Presenter {
 public:
  struct Options {
    // Required.
    NotificationCenter* center = nullptr;
    // Required.
    LoggerUtil* logger = nullptr;
    // The process's input-monitoring probe; required.
    std::shared_ptr<InputMonitoringProbe> probe;
    // What the permissions popover opens its panes with; required.
    Check::Services services;
  };

  static std::shared_ptr<QtPopoverController> make(const SensorDependencies& dependencies, Options options);
  ~QtPopoverController() override;
  QtPopoverController(const QtPopoverController&) = delete;
  QtPopoverController& operator=(const QtPopoverController&) = delete;

  // Once the tray item exists the popovers anchor, at its icon or, without a tray (`anchored` false),
  // at the stand-in.
  void setAnchoredAtStatusItem(bool anchored) override;
  void setDisplayTime(double seconds) override;
  void showPermissionsPopover() override;

  // The tray icon's frame on the desktop (QSystemTrayIcon::geometry()); none or an empty frame when the
  // tray tells nothing, and then the stand-in anchor is used.
  void setTrayGeometryProvider(std::function<std::optional<QRect>()> provider);
  // A frame the popups never cover (the floating logo's); none: nothing to keep clear of.
  void setKeepClearProvider(std::function<std::optional<QRect>()> provider);

 private:
  struct Key {};

 public:
  QtPopoverController(Key, const SensorDependencies& dependencies, Options options);

 private:
  std::optional<PopoverModel::Anchor> currentAnchor() const;
  void showNotice(const PopoverModel::Notice& notice, const PopoverModel::Anchor& anchor) override;
  void closeNotice() override;
  void showPermissions(const PopoverModel::Anchor& anchor) override;
  void dropPermissions();
  QRect frameFor(const PopoverModel::Anchor& anchor, const QSize& size) const;

  const std::shared_ptr<PermissionsContext> permissions_;
  const Options options_;
  std::shared_ptr<PopoverModel> model_;
  bool anchored_ = false;
  std::function<std::optional<QRect>()> trayGeometry_;
  std::function<std::optional<QRect>()> keepClear_;
  QPointer<NoticePopup> notice_;
  QPointer<PermissionsPopup> permissionsPopup_;
  std::shared_ptr<PermissionsPopoverModel> permissionsModel_;
};

}  // namespace qv
