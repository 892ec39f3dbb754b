#pragma once

#include <functional>
#include <memory>

#include "runtime/SerialQueue.h"

namespace qv::platform {

// What the desktop session tells the program about the machine and the user's session.
enum class SessionEvent {
  resignedActive,  // another user's session took the screen (user switch away)
  becameActive,    // this session has the screen again
  willSleep,       // the machine is about to sleep
  didWake,         // the machine woke from sleep
  screenLocked,
  screenUnlocked,
  willPowerOff,       // log-out, restart or shut-down announced
  powerOffCancelled,  // an announced restart or shut-down was called off
};

// Watches the session: one call of the handler per event, in the order the system announced them.
class SessionEvents {
 public:
  using Handler = std::function<void(SessionEvent)>;

  virtual ~SessionEvents() = default;
  // Starts watching; every event is delivered on `queue`. Called at most once.
  virtual void start(std::shared_ptr<SerialQueue> queue, Handler handler) = 0;
  // Stops watching. Once it returns, the handler is not called again (a handler running on another
  // thread is waited for). May be called from the handler itself, and more than once.
  virtual void cancel() = 0;
};

using SessionEventsFactory = std::function<std::shared_ptr<SessionEvents>()>;

}  // namespace qv::platform
