#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/StickyWindow.h"
#include "platform/WindowShape.h"
#include "ui/ExamInterface.h"
#include "ui/OverlayLogoModel.h"

class QPainter;
class QRectF;
class QWidget;

namespace qv {

// Draws one of the five state icons into `bounds`: a coloured disc with a light ring.
void paintStateIcon(QPainter& painter, StateIcon icon, const QRectF& bounds);

// What the logo asks of the desktop for its window: to be on every workspace, and cut to its disc where
// nothing blends transparent pixels. Both required.
struct LogoDesktop {
  std::shared_ptr<platform::StickyWindow> sticky;
  std::shared_ptr<platform::WindowShape> shape;
};

// The floating logo on X11: a frameless tool window that stays above the others on every workspace,
// never takes the focus, and calls the tap action on a click anywhere in its square. Main queue only.
class QtOverlayLogoController final : public OverlayLogoController,
                                      public std::enable_shared_from_this<QtOverlayLogoController> {
 public:
  // The main screen's visible area (without panels) in virtual-desktop coordinates; none without a screen.
  using ScreenProvider = std::function<std::optional<ScreenRect>()>;

  // `center` (required) carries the permission and network notices; `screen` defaults to
  // the primary screen's available geometry.
  static std::shared_ptr<QtOverlayLogoController> make(LogoDesktop desktop, NotificationCenter* center,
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
  QtOverlayLogoController(Key, LogoDesktop desktop, NotificationCenter& center, ScreenProvider screen);

 private:
  class LogoWindow;
  struct WindowDeleter {
    void operator()(LogoWindow* window) const;
  };

  const LogoDesktop desktop_;
  NotificationCenter& center_;
  const ScreenProvider screen_;
  // Main queue only.
  std::unique_ptr<LogoWindow, WindowDeleter> window_;
  std::function<void()> onLogoTapped_;
};

}  // namespace qv
