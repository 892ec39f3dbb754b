#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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
  willPowerOff,  // log-out, restart or shut-down announced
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

namespace detail {

// Used until the application installs the platform's watcher: nothing ever happens.
class SilentSessionEvents final : public SessionEvents {
 public:
  void start(std::shared_ptr<SerialQueue>, Handler) override {}
  void cancel() override {}
};

struct SessionEventsSlot {
  std::mutex mutex;
  SessionEventsFactory factory = [] { return std::make_shared<SilentSessionEvents>(); };
};

inline SessionEventsSlot& sessionEventsSlot() {
  static SessionEventsSlot slot;
  return slot;
}

}  // namespace detail

// A new watcher from the installed factory.
inline std::shared_ptr<SessionEvents> makeSessionEvents() {
  SessionEventsFactory factory;
  {
    auto& slot = detail::sessionEventsSlot();
    std::lock_guard lock(slot.mutex);
    factory = slot.factory;
  }
  return factory();
}

// Installs the factory of makeSessionEvents() (null restores the silent one); returns the previous one.
inline SessionEventsFactory setSessionEventsFactory(SessionEventsFactory factory) {
  auto& slot = detail::sessionEventsSlot();
  std::lock_guard lock(slot.mutex);
  if (!factory) factory = [] { return std::make_shared<detail::SilentSessionEvents>(); };
  return std::exchange(slot.factory, std::move(factory));
}

}  // namespace qv::platform
