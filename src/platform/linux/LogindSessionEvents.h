#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/SessionEvents.h"
#include "platform/linux/WatcherDelivery.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::logind {

// The session's events from systemd-logind and the desktop's screen saver over D-Bus, on a thread of
// its own:
// - the session's `Active` property: resignedActive / becameActive on each change;
// - the session's `Lock` and `Unlock` signals, its `LockedHint` property and the screen saver's
//   `ActiveChanged`: screenLocked / screenUnlocked on each change of the locked state;
// - the manager's `PrepareForSleep(true/false)`: willSleep / didWake; `PrepareForShutdown(true)`, and
//   `SessionRemoved` of the session (the log-out): willPowerOff; `PrepareForShutdown(false)` after a
//   `PrepareForShutdown(true)`: powerOffCancelled.
// The session is the caller's own (GetSessionByPID, else GetSession("auto")). Without logind or a
// session bus the events from there simply never come. A bus that is lost, or not there at start, is
// connected to again (after 1 s, then less often, up to once a minute); a change of the session's
// state while it was away is told once it is back.
class LogindSessionEvents final : public SessionEvents {
 public:
  struct Options {
    // Bus addresses; empty: the system bus (logind) and the user's session bus (screen saver).
    std::string systemBusAddress;
    std::string sessionBusAddress;
    // Bounds each call made on the bus while setting up (finding the session, reading its state).
    double callTimeoutSeconds = 3;
  };

  LogindSessionEvents();
  explicit LogindSessionEvents(Options options);
  ~LogindSessionEvents() override;

  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

  using Delivery = WatcherDelivery<SessionEvent, Handler>;
  struct Watch;

 private:
  void run();
  void connectSession(Watch& watch);
  // `again`: after a lost connection, when a change of the session's state meanwhile is told.
  void connectSystem(Watch& watch, bool again);
  std::uint64_t callTimeout() const;  // in microseconds

  const Options options_;
  std::shared_ptr<Delivery> delivery_;
  UniqueFd wakeFd_;  // eventfd that wakes the thread for cancel()
  std::thread thread_;
};

}  // namespace qv::platform::logind
