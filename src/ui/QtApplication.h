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

}  // namespace qv
