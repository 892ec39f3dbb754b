#include "ui/QtExamInterface.h"

#include <QRect>
#include <QWidget>

#include "ui/ExamHeaderView.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtPopoverController.h"
#include "ui/QtStatusBarController.h"
#include "ui/ShowLogCommand.h"

namespace qv {

QtExamInterface::QtExamInterface() : showLog_(std::make_unique<ShowLogCommand>()) {}

QtExamInterface::~QtExamInterface() = default;

std::shared_ptr<PopoverController> QtExamInterface::makePopoverController(
    const SensorDependencies& dependencies) {
  auto popover = QtPopoverController::make(dependencies);
  popover_ = popover;
  connect();
  return popover;
}

std::shared_ptr<ExamBridge> QtExamInterface::makeExamBridge() {
  return ExamBridge::make();
}

std::shared_ptr<StatusBarController> QtExamInterface::makeStatusBarController(
    ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions) {
  auto statusBar = QtStatusBarController::make(bridge, std::move(permissions));
  // The exam header is the menu's first item; the menu owns it.
  statusBar->setHeaderWidget(new ExamHeaderView(bridge, ExamHeaderView::shortDateTimeFormatter()));
  statusBar_ = statusBar;
  connect();
  return statusBar;
}

std::shared_ptr<OverlayLogoController> QtExamInterface::makeOverlayLogoController() {
  auto logo = QtOverlayLogoController::make();
  logo_ = logo;
  connect();
  return logo;
}

void QtExamInterface::openLogInTerminal() {
  showLog_->openLogInTerminal();
}

void QtExamInterface::connect() {
  auto statusBar = statusBar_.lock();
  if (!statusBar) return;
  std::weak_ptr<QtStatusBarController> weakBar = statusBar;
  if (auto popover = popover_.lock()) {
    popover->setTrayGeometryProvider([weakBar]() -> std::optional<QRect> {
      auto bar = weakBar.lock();
      return bar ? bar->iconGeometry() : std::nullopt;
    });
  }
  // Without a tray the menu opens at the logo, so that the student can always reach the quit.
  std::weak_ptr<QtOverlayLogoController> weakLogo = logo_;
  statusBar->setMenuPositionProvider([weakLogo]() -> std::optional<QPoint> {
    auto logo = weakLogo.lock();
    QWidget* window = logo ? logo->window() : nullptr;
    if (!window) return std::nullopt;
    return window->geometry().topLeft();
  });
}

}  // namespace qv
