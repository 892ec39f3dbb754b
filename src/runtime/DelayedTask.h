#pragma once

#include <functional>
#include <memory>

namespace qv {

class SerialQueue;

// A handle to work queued by SerialQueue::asyncAfter. Copies share the work. Dropping every handle
// leaves the work as it is; only cancel() stops it.
class DelayedTask {
 public:
  DelayedTask() = default;  // refers to nothing; cancel() does nothing

  // Never waits. Once it returns the task does not start (one already running goes on), and what the
  // task captured has been released, on the calling thread and outside any lock of the runtime.
  // Harmless after the task ran, and more than once.
  void cancel() const;

 private:
  friend class SerialQueue;
  struct State;
  explicit DelayedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static DelayedTask schedule(std::shared_ptr<SerialQueue> queue, double seconds, std::function<void()> task);
  std::shared_ptr<State> state_;
};

}  // namespace qv
