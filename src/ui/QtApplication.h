#pragma once

#include "ui/ExamInterface.h"

namespace qv {

// The Qt application as the delegate sees it. X11 has no dock, so the activation policy changes nothing;
// a quit ends the event loop with status 0.
class QtApplication final : public Application {
 public:
  void setActivationPolicy(ActivationPolicy policy) override;
  void quit() override;
};

// The exam's interface while the tray item, the popovers and the logo are not there: nothing is shown, the
// tray item has no button and there is no screen for the logo.
class HeadlessExamInterface final : public ExamInterface {
 public:
  std::shared_ptr<PopoverController> makePopoverController(const SensorDependencies& dependencies) override;
  std::shared_ptr<ExamBridge> makeExamBridge() override;
  std::shared_ptr<StatusBarController> makeStatusBarController(ExamBridge& bridge,
                                                              std::shared_ptr<PermissionsContext> permissions) override;
  std::shared_ptr<OverlayLogoController> makeOverlayLogoController() override;
  void openLogInTerminal() override {}
};

}  // namespace qv
