#pragma once

namespace qv::platform {

// Whether the session's screen is locked or its screen saver runs, asked anew at every call.
// May block briefly (each question to the system is bounded); safe from any thread.
class ScreenLockState {
 public:
  virtual ~ScreenLockState() = default;
  // False when nothing can tell.
  virtual bool isLockedOrSaverRunning() = 0;
};

}  // namespace qv::platform
