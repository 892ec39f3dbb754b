#pragma once

#include <string>

#include "platform/ScreenLockState.h"

namespace qv::platform::logind {

// The lock test over D-Bus: the caller's logind session (GetSessionByPID, else GetSession("auto")) with
// LockedHint true, else the desktop's screen saver answering GetActive true. Each call opens its own
// connections and bounds every call on them; a bus or service that is missing or does not answer counts
// as not locked.
class LogindScreenLockState final : public ScreenLockState {
 public:
  struct Options {
    // Bus addresses; empty: the system bus (logind) and the user's session bus (screen saver).
    std::string systemBusAddress;
    std::string sessionBusAddress;
    double callTimeoutSeconds = 1;
  };

  LogindScreenLockState();
  explicit LogindScreenLockState(Options options);

  bool isLockedOrSaverRunning() override;

 private:
  bool sessionLockedHint();
  bool screenSaverActive();

  const Options options_;
};

}  // namespace qv::platform::logind
