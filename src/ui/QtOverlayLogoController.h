#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ui/ExamInterface.h"
#include "ui/OverlayLogoModel.h"

class QPainter;
class QRectF;
class QWidget;

namespace qv {

// Draws one of the five state icons into `bounds`: a coloured disc with a light ring.
void paintStateIcon(QPainter& painter, StateIcon icon, const QRectF& bounds);

// The floating logo on X11: a frameless tool window that stays above the others on every workspace,
// never takes the focus, and calls the tap action on a click anywhere in its square. Main queue only.
class QtOverlayLogoController final : public OverlayLogoController,
                                      public std::enable_shared_from_this<QtOverlayLogoController> {
 public:
  // The main screen's visible area (without panels) in virtual-desktop coordinates; none without a screen.
  using ScreenProvider = std::function<std::optional<ScreenRect>()>;

  // `center` (required) carries the permission and network notices; `screen` defaults to
  // the primary screen's available geometry.
  static std::shared_ptr<QtOverlayLogoController> make(NotificationCenter* center,
                                                       ScreenProvider screen = {});
  ~QtOverlayLogoController() override;

  bool show(ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions,
            Placement placement) override;
  void setOnLogoTapped(std::function<void()> onTapped) override;
  void dropWindow() override;

  // The logo window while it exists (for popping the menu up at the logo when there is no tray).
  QWidget* window() const;

 private:
  struct Key {};

 public:
  QtOverlayLogoController(Key, NotificationCenter& center, ScreenProvider screen);

 private:
  class LogoWindow;
  struct WindowDeleter {
    void operator()(LogoWindow* window) const;
  };

  NotificationCenter& center_;
  const ScreenProvider screen_;
  // Main queue only.
  std::unique_ptr<LogoWindow, WindowDeleter> window_;
  std::function<void()> onLogoTapped_;
};

}  // namespace qv
