#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/Clock.h"
#include "runtime/Random.h"
#include "runtime/SerialQueue.h"

namespace qv {

// The process's source of time: its clocks, timed events and timed waits. The real runtime reads the
// system clocks; tests install a virtual one (tests/support/VirtualRuntime.h) that they advance by hand.
// Nothing outside the runtime sleeps, reads system time or waits with a time-out directly.
class Runtime {
 public:
  using EventId = std::uint64_t;

  virtual ~Runtime() = default;
  virtual const Clock& clock() const = 0;
  virtual Random& random() = 0;

  // Calls `fire` once uptime reaches `uptimeDeadline`, on a thread of the runtime. `fire` must be
  // short: it normally hands work to a queue.
  virtual EventId scheduleAt(double uptimeDeadline, Task fire) = 0;
  // Never waits; a cancelled event does not fire (unless it already started).
  virtual void cancel(EventId id) = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `ready()` or, when given, until uptime
  // reaches `uptimeDeadline`. Returns ready().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<double> uptimeDeadline, const std::function<bool()>& ready) = 0;

  // Bookkeeping from the queues, so that a virtual runtime knows when everything is idle.
  virtual void taskQueued() {}
  virtual void taskFinished() {}

  // From SerialQueue::sync called on a queue's task: queue `waiter` waits until queue `target` has run
  // a task (ended from the target, once that task is done). Queues are named by an identity unique while
  // they run, and by their labels. The test runtime looks for a cycle of queues waiting on each other;
  // here it would cost a global lock on every sync only to turn a hang into a crash, so nothing is done.
  virtual void syncWaitBegins(const void* /*waiter*/, const std::string& /*waiterLabel*/,
                              const void* /*target*/, const std::string& /*targetLabel*/) {}
  virtual void syncWaitEnds(const void* /*waiter*/) {}

  static Runtime& current();
  // Installs `runtime` as the current one; returns the previous one.
  static std::shared_ptr<Runtime> install(std::shared_ptr<Runtime> runtime);
  static std::shared_ptr<Runtime> currentShared();
};

}  // namespace qv
