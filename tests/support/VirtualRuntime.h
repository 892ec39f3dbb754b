#pragma once

#include <cstdint>
#include <memory>

#include "runtime/Runtime.h"

namespace qv::test {

// A runtime on virtual time. Queues still run on real threads; only time is virtual. advance(d) runs,
// in time order, every timer tick, asyncAfter and deadline wait that falls due within d, waiting at
// each step until every queue is idle.
class VirtualRuntime : public Runtime {
 public:
  // The wall clock starts at `wallStart`; uptime and continuous time start at 1000 s.
  explicit VirtualRuntime(Date wallStart = Date(800000000.0), std::uint64_t seed = 42);
  ~VirtualRuntime() override;

  void advance(double seconds);
  // Waits until every queue is idle, without moving time.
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs a fresh VirtualRuntime for the scope of a test and restores the previous runtime after.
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

}  // namespace qv::test
