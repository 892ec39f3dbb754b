#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qv::platform {

// Whether the session's screen is locked or its screen saver runs, asked anew at every call.
// May block briefly (each question to the system is bounded); safe from any thread.
class ScreenLockState {
 public:
  virtual ~ScreenLockState() = default;
  // False when nothing can tell.
  virtual bool isLockedOrSaverRunning() = 0;
};

namespace detail {

class NeverLocked final : public ScreenLockState {
 public:
  bool isLockedOrSaverRunning() override { return false; }
};

struct ScreenLockStateSlot {
  std::mutex mutex;
  std::shared_ptr<ScreenLockState> state = std::make_shared<NeverLocked>();
};

inline ScreenLockStateSlot& screenLockStateSlot() {
  static ScreenLockStateSlot slot;
  return slot;
}

}  // namespace detail

// The process's lock test. The application installs the platform's at start-up.
inline std::shared_ptr<ScreenLockState> screenLockState() {
  auto& slot = detail::screenLockStateSlot();
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

// Installs `state` (null restores the one that is never locked); returns the previous one.
inline std::shared_ptr<ScreenLockState> setScreenLockState(std::shared_ptr<ScreenLockState> state) {
  auto& slot = detail::screenLockStateSlot();
  std::lock_guard lock(slot.mutex);
  if (!state) state = std::make_shared<detail::NeverLocked>();
  return std::exchange(slot.state, std::move(state));
}

}  // namespace qv::platform
