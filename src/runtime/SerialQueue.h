#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/DelayedTask.h"

namespace qv {

using Task = std::function<void()>;

// A serial queue: tasks run one at a time, in order, on the queue's own thread. Different queues run
// in parallel. A task may block in a bounded wait. Destroying the last reference lets queued tasks
// finish first; a queue may be released from one of its own tasks.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  static std::shared_ptr<SerialQueue> make(std::string label);
  virtual ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // `task` may hold the last reference to this queue: it can run, and release the queue, before async
  // returns, so async (and any override) touches nothing of the queue object once the task is handed on.
  virtual void async(Task task);
  // Runs `task` after `seconds` of (runtime) uptime; a delay <= 0 queues it at once. The handle may
  // cancel it; ignoring the handle leaves it to run.
  DelayedTask asyncAfter(double seconds, Task task);
  // Runs `task` on the queue and waits for it. Must not be called from this queue's own thread.
  virtual void sync(const Task& task);
  // Waits until every task queued before the call has run, at most `seconds` of uptime; true when they
  // have. Not from this queue's own thread (false at once).
  bool drain(double seconds);
  virtual bool isCurrent() const;

  template <class F>
  auto syncResult(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      sync([&] { f(); });
    } else {
      std::optional<R> out;
      sync([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

  // The queue whose task runs on the calling thread, or null.
  static SerialQueue* current();
  // A probe, callable later from any thread, counting the tasks waiting behind the running one on the
  // calling thread's queue; empty off a queue. The test runtime uses it to tell when all work is blocked.
  static std::function<std::size_t()> currentBacklog();

 protected:
  explicit SerialQueue(std::string label);

 private:
  struct Impl;
  std::string label_;
  std::shared_ptr<Impl> impl_;
};

// The main queue: the Qt event loop in the application, a plain serial queue elsewhere (tests).
std::shared_ptr<SerialQueue> mainQueue();
void setMainQueue(std::shared_ptr<SerialQueue> queue);

}  // namespace qv
