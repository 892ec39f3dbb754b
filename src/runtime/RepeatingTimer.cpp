#include "runtime/RepeatingTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>

#include "runtime/Fatal.h"
#include "runtime/Runtime.h"

namespace qv {

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
  std::shared_ptr<SerialQueue> queue;
  double interval = 0;

  mutable std::mutex mutex;
  bool cancelled = false;            // guarded by mutex
  bool tickQueued = false;           // guarded by mutex: at most one tick waits on the queue
  double deadline = 0;               // guarded by mutex: uptime of the scheduled event
  std::shared_ptr<Runtime> runtime;  // guarded by mutex: where the event is scheduled
  Runtime::EventId event = 0;        // guarded by mutex; 0 while parked
  std::uint64_t generation = 0;      // guarded by mutex: an event of an earlier schedule does nothing
  double lastFired = -HUGE_VAL;      // guarded by mutex: the deadline of the last event that fired
  std::shared_ptr<Task> tick;        // guarded by mutex; dropped on cancel to break cycles

  void scheduleLocked(double at) {
    deadline = at;
    runtime = Runtime::currentShared();
    event = runtime->scheduleAt(at, [weak = weak_from_this(), current = ++generation] {
      if (auto self = weak.lock()) self->fire(current);
    });
  }

  // On the runtime's thread: queue a tick unless one is still waiting, then schedule the next deadline.
  void fire(std::uint64_t scheduled) {
    std::lock_guard lock(mutex);
    if (cancelled || scheduled != generation) return;
    event = 0;
    lastFired = deadline;
    if (!tickQueued) {
      tickQueued = true;
      queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runTick();
      });
    }
    // Next deadline counts from the previous one, so ticks do not drift; after a stall it skips ahead
    // to the first deadline still in the future instead of replaying the missed ones.
    double next = deadline + interval;
    const double now = runtime->clock().uptime();
    if (next <= now) next = deadline + interval * (std::floor((now - deadline) / interval) + 1);
    scheduleLocked(next);
  }

  // On the timer's queue only.
  void runTick() {
    QV_CHECK_ON_QUEUE(*queue);
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex);
      tickQueued = false;
      if (cancelled) return;
      task = tick;
    }
    if (task && *task) (*task)();
  }

  // The next deadline of the grid at or after `at`, or none for an infinite `at`. The grid stays where
  // start() put it, so a sensor that skips the ticks it has no use for still works at the same times.
  void deferUntil(double at) {
    std::shared_ptr<Runtime> eventRuntime;
    Runtime::EventId old = 0;
    {
      std::lock_guard lock(mutex);
      if (cancelled || !runtime || std::isinf(interval)) return;
      eventRuntime = runtime;
      old = std::exchange(event, 0);
      if (std::isinf(at) && at > 0) {
        ++generation;  // parked until the next deferUntil()
      } else {
        const double from = std::max(at, runtime->clock().uptime());
        // A whisker of tolerance: a due time converted between clocks may land just past a deadline.
        double next = deadline + interval * std::ceil((from - deadline) / interval - 1e-6);
        if (next <= lastFired) next = lastFired + interval;
        scheduleLocked(next);
      }
    }
    if (old != 0) eventRuntime->cancel(old);
  }

  void cancel() {
    std::shared_ptr<Runtime> eventRuntime;
    Runtime::EventId id = 0;
    std::shared_ptr<Task> dropped;  // a running tick keeps its own reference
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      eventRuntime = std::move(runtime);
      id = std::exchange(event, 0);
      dropped = std::move(tick);
    }
    if (eventRuntime && id != 0) eventRuntime->cancel(id);
  }
};

std::shared_ptr<RepeatingTimer> RepeatingTimer::start(std::shared_ptr<SerialQueue> queue, double firstDelay,
                                                      double interval,
                                                      double /*leeway: taken as 0, see the header*/,
                                                      Task tick) {
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  // A zero or negative interval would spin; a tick per millisecond is far below anything we use.
  // NaN has no period at all: the timer ticks once.
  state->interval = std::isnan(interval) ? HUGE_VAL : interval > 1e-3 ? interval : 1e-3;
  state->tick = std::make_shared<Task>(std::move(tick));
  {
    std::lock_guard lock(state->mutex);
    state->scheduleLocked(uptimeNow() + (firstDelay > 0 ? firstDelay : 0));
  }
  return std::shared_ptr<RepeatingTimer>(new RepeatingTimer(std::move(state)));
}

RepeatingTimer::RepeatingTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

RepeatingTimer::~RepeatingTimer() {
  state_->cancel();
}

void RepeatingTimer::cancel() {
  state_->cancel();
}

void RepeatingTimer::deferUntil(double uptime) {
  state_->deferUntil(uptime);
}

bool RepeatingTimer::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace qv
