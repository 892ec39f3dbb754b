#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/Runtime.h"

namespace qv::test {

// A runtime on virtual time. Queues still run on real threads; only time is virtual. advance(d) runs,
// in time order, every timer tick, asyncAfter and deadline wait that falls due within d, waiting at
// each step until every queue is idle. A queue task blocked in a runtime wait (Semaphore, Group, sync)
// counts as idle, and so do the tasks queued behind it. Events fire on the advancing (test) thread.
// The test thread itself must not wait for work that waits on virtual time (it would never come): the
// runtime aborts with a message when it sees that, when advance is called from a queue, and when queues
// wait on each other in sync in a cycle (which would otherwise look idle).
class VirtualRuntime : public Runtime {
 public:
  // The wall clock starts at `wallStart`; uptime and continuous time start at 1000 s.
  explicit VirtualRuntime(Date wallStart = Date(800000000.0), std::uint64_t seed = 42);
  ~VirtualRuntime() override;

  void advance(double seconds);
  // Waits until every queue is idle, without moving time (events already due still fire).
  void runUntilIdle();
  // The machine sleeps: wall clock and continuous time move, uptime does not, and nothing fires.
  void sleepSystem(double seconds);
  // Sets the wall clock (as the user or NTP would).
  void setWallClock(Date date);
  // Drops every pending event and releases every deadline wait; used once the runtime is uninstalled.
  void retire();

  const Clock& clock() const override;
  Random& random() override;
  EventId scheduleAt(double uptimeDeadline, Task fire) override;
  void cancel(EventId id) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<double> uptimeDeadline, const std::function<bool()>& ready) override;
  void taskQueued() override;
  void taskFinished() override;
  // Aborts, naming the queues, when the new wait closes a cycle of queues waiting on each other.
  void syncWaitBegins(const void* waiter, const std::string& waiterLabel, const void* target,
                      const std::string& targetLabel) override;
  void syncWaitEnds(const void* waiter) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs a fresh VirtualRuntime for the scope of a test and restores the previous runtime after.
// Then the retired runtime drops its pending events and ends its deadline waits; objects that outlive
// the test go on with the restored runtime. Declare it before the queues and timers of the test.
class ScopedVirtualRuntime {
 public:
  explicit ScopedVirtualRuntime(Date wallStart = Date(800000000.0), std::uint64_t seed = 42);
  ~ScopedVirtualRuntime();
  VirtualRuntime& operator*() { return *runtime_; }
  VirtualRuntime* operator->() { return runtime_.get(); }

 private:
  std::shared_ptr<VirtualRuntime> runtime_;
  std::shared_ptr<Runtime> previous_;
};

namespace detail {
[[noreturn]] void blockingCallDidNotReturn(const std::string& queueLabel, double maxSeconds);
}  // namespace detail

// Runs `call` on `queue` and advances virtual time by `step` seconds at a time until it returns, then
// gives its result. For calls that block on virtual time (a Semaphore or Group with a deadline, a sync
// to a queue whose work is delayed). Aborts with a message, rather than hanging, when the call has not
// returned within `maxSeconds` of virtual time.
template <class F>
auto runBlockingOn(VirtualRuntime& runtime, SerialQueue& queue, F call, double maxSeconds, double step = 0.1)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Outcome {
    std::mutex mutex;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  queue.async([outcome, call = std::move(call)]() mutable {
    if constexpr (std::is_void_v<R>) {
      call();
      std::lock_guard lock(outcome->mutex);
      outcome->value.emplace();
    } else {
      R result = call();
      std::lock_guard lock(outcome->mutex);
      outcome->value.emplace(std::move(result));
    }
  });
  auto returned = [&] {
    std::lock_guard lock(outcome->mutex);
    return outcome->value.has_value();
  };
  if (!(step > 0)) step = maxSeconds;
  const double ceiling = runtime.clock().uptime() + maxSeconds;
  runtime.runUntilIdle();
  while (!returned()) {
    const double left = ceiling - runtime.clock().uptime();
    if (!(left > 0)) detail::blockingCallDidNotReturn(queue.label(), maxSeconds);
    runtime.advance(std::min(step, left));
  }
  if constexpr (!std::is_void_v<R>) {
    std::lock_guard lock(outcome->mutex);
    return std::move(*outcome->value);
  }
}

}  // namespace qv::test
