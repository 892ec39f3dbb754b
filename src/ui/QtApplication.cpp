#include "ui/QtApplication.h"

#include <QCoreApplication>

#include "runtime/SerialQueue.h"

namespace qv {

namespace {

class SilentPopover final : public PopoverController {
 public:
  void setAnchoredAtStatusItem(bool) override {}
  void setDisplayTime(double) override {}
  void showPermissionsPopover() override {}
};

class SilentStatusBar final : public StatusBarController {
 public:
  bool hasButton() const override { return false; }
  void setShutdownDisabled(bool) override {}
  void removeMenuAndDisableButton() override {}
  void showMenu() override {}
  void setOnSelect(std::function<void(MenuAction)>) override {}
};

class SilentLogo final : public OverlayLogoController {
 public:
  bool show(ExamBridge&, std::shared_ptr<PermissionsContext>, Placement) override { return false; }
  void setOnLogoTapped(std::function<void()>) override {}
  void dropWindow() override {}
};

}  // namespace

void QtApplication::setActivationPolicy(ActivationPolicy) {}

void QtApplication::quit() {
  // From the loop, so that a quit asked for during the launch still ends it.
  mainQueue()->async([] { QCoreApplication::exit(0); });
}

std::shared_ptr<PopoverController> HeadlessExamInterface::makePopoverController(const SensorDependencies&) {
  return std::make_shared<SilentPopover>();
}

std::shared_ptr<ExamBridge> HeadlessExamInterface::makeExamBridge() { return ExamBridge::make(); }

std::shared_ptr<StatusBarController> HeadlessExamInterface::makeStatusBarController(ExamBridge&,
                                                                                   std::shared_ptr<PermissionsContext>) {
  return std::make_shared<SilentStatusBar>();
}

std::shared_ptr<OverlayLogoController> HeadlessExamInterface::makeOverlayLogoController() {
  return std::make_shared<SilentLogo>();
}

}  // namespace qv
