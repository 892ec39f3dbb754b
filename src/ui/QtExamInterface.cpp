#include "ui/QtExamInterface.h"

#include <QRect>
#include <QWidget>

#include "core/LoggerUtil.h"
#include "permissions/MissingPermission.h"
#include "runtime/Fatal.h"
#include "ui/ExamHeaderView.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtPopoverController.h"
#include "ui/QtStatusBarController.h"
#include "ui/ShowLogCommand.h"

namespace qv {

QtExamInterface::QtExamInterface(std::shared_ptr<platform::TerminalLauncher> terminal, LogoDesktop desktop,
                                 NotificationCenter* center, std::shared_ptr<InputMonitoringProbe> probe,
                                 Check::Services services, std::string runtimeFolder)
    : desktop_(std::move(desktop)),
      center_(center),
      probe_(std::move(probe)),
      services_(std::move(services)),
      showLog_(std::make_unique<ShowLogCommand>(
          ShowLogCommand::Dependencies{std::move(terminal), [log = services_.log] { return log->fileURL(); },
                                       nullptr, std::move(runtimeFolder)})) {
  QV_CHECK(center_ != nullptr, "the exam interface needs the notification centre");
  QV_CHECK(services_.access && services_.opener && services_.log,
           "the exam interface needs the capture access, the opener and the log");
}

QtExamInterface::~QtExamInterface() = default;

std::shared_ptr<PopoverController> QtExamInterface::makePopoverController(
    const SensorDependencies& dependencies) {
  QtPopoverController::Options options;
  options.center = center_;
  options.logger = services_.log;
  options.probe = probe_;
  options.services = services_;
  auto popover = QtPopoverController::make(dependencies, options);
  popover_ = popover;
  connect();
  return popover;
}

std::shared_ptr<ExamBridge> QtExamInterface::makeExamBridge() {
  return ExamBridge::make(center_);
}

std::shared_ptr<StatusBarController> QtExamInterface::makeStatusBarController(
    ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions) {
  StatusBarModel::Dependencies dependencies;
  dependencies.bridge = bridge.shared_from_this();
  dependencies.permissions = std::move(permissions);
  dependencies.center = center_;
  dependencies.openSettings = [opener = services_.opener, log = services_.log](MissingPermission permission,
                                                                               std::function<void()> opened) {
    permission.openSettings(std::move(opened), *opener, *log);
  };
  auto statusBar = QtStatusBarController::make(std::move(dependencies));
  // The exam header is the menu's first item; the menu owns it.
  statusBar->setHeaderWidget(new ExamHeaderView(bridge, ExamHeaderView::shortDateTimeFormatter()));
  statusBar_ = statusBar;
  connect();
  return statusBar;
}

std::shared_ptr<OverlayLogoController> QtExamInterface::makeOverlayLogoController() {
  auto logo = QtOverlayLogoController::make(desktop_, center_);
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
  std::weak_ptr<QtOverlayLogoController> weakLogo = logo_;
  if (auto popover = popover_.lock()) {
    popover->setTrayGeometryProvider([weakBar]() -> std::optional<QRect> {
      auto bar = weakBar.lock();
      return bar ? bar->iconGeometry() : std::nullopt;
    });
    // A notice over the logo would hide the state it shows.
    popover->setKeepClearProvider([weakLogo]() -> std::optional<QRect> {
      auto logo = weakLogo.lock();
      QWidget* window = logo ? logo->window() : nullptr;
      if (!window) return std::nullopt;
      return window->frameGeometry();
    });
  }
  // Without a tray the menu opens at the logo, so that the student can always reach the quit.
  statusBar->setMenuPositionProvider([weakLogo]() -> std::optional<QPoint> {
    auto logo = weakLogo.lock();
    QWidget* window = logo ? logo->window() : nullptr;
    if (!window) return std::nullopt;
    return window->geometry().topLeft();
  });
}

}  // namespace qv
