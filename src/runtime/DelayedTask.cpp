#include "runtime/DelayedTask.h"

#include <mutex>
#include <utility>

#include "runtime/Runtime.h"
#include "runtime/SerialQueue.h"

namespace qv {

struct DelayedTask::State {
  std::mutex mutex;
  bool cancelled = false;            // guarded by mutex
  Task task;                         // guarded by mutex; taken out to run it or to drop it
  std::shared_ptr<Runtime> runtime;  // guarded by mutex: where the event waits
  Runtime::EventId event = 0;        // guarded by mutex

  void run() {
    Task work;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      work = std::exchange(task, nullptr);
    }
    if (work) work();
  }
};

DelayedTask DelayedTask::schedule(std::shared_ptr<SerialQueue> queue, double seconds, Task task) {
  auto state = std::make_shared<State>();
  state->task = std::move(task);
  if (!(seconds > 0)) {  // NaN too
    queue->async([state] { state->run(); });
    return DelayedTask(std::move(state));
  }
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  // The queue's reference travels with the work, so when it is the last one the queue is released on
  // its own thread (which never waits) rather than on the thread firing the event; that may happen
  // before async() returns here, which async() allows.
  const Runtime::EventId event =
      runtime->scheduleAt(runtime->clock().uptime() + seconds, [queue = std::move(queue), state]() mutable {
        SerialQueue& target = *queue;
        target.async([queue = std::move(queue), state = std::move(state)] { state->run(); });
      });
  {
    // An event that fired already makes this id stale; cancelling a stale id does nothing.
    std::lock_guard lock(state->mutex);
    state->runtime = std::move(runtime);
    state->event = event;
  }
  return DelayedTask(std::move(state));
}

void DelayedTask::cancel() const {
  if (!state_) return;
  // Released in this order after the lock: the event's closure (in the runtime's cancel), then the task.
  // Either may hold the last reference to a queue.
  Task dropped;
  std::shared_ptr<Runtime> runtime;
  Runtime::EventId event = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    dropped = std::exchange(state_->task, nullptr);
    runtime = std::move(state_->runtime);
    event = std::exchange(state_->event, 0);
  }
  if (runtime && event != 0) runtime->cancel(event);
}

}  // namespace qv
