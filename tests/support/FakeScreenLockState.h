#pragma once

#include <atomic>

#include "platform/ScreenLockState.h"

namespace qv::test {

// A lock state the test sets; counts how often it was asked.
class FakeScreenLockState final : public platform::ScreenLockState {
 public:
  void setLocked(bool locked) { locked_ = locked; }
  int askCount() const { return asks_; }

  bool isLockedOrSaverRunning() override {
    ++asks_;
    return locked_;
  }

 private:
  std::atomic<bool> locked_{false};
  std::atomic<int> asks_{0};
};

}  // namespace qv::test
