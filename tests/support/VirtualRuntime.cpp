#include "support/VirtualRuntime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qv::test {
namespace {

// If the queues do not settle in this much real time, a task is blocked outside the runtime.
constexpr auto kIdleWatchdog = std::chrono::seconds(60);
// How long the test thread may wait while every queue is idle or blocked before we call it a deadlock.
constexpr int kStuckSeconds = 20;

class VirtualClock final : public Clock {
 public:
  Date now() const override { return Date(wall.load()); }
  double uptime() const override { return up.load(); }
  double continuous() const override { return cont.load(); }

  std::atomic<double> wall{0};
  std::atomic<double> up{1000};
  std::atomic<double> cont{1000};
};

// A thread blocked in waitUntil. Pointers stay valid while it is registered (the waiter unregisters
// before it returns, and that needs the runtime's lock).
struct Waiter {
  std::mutex* mutex = nullptr;
  std::condition_variable* cv = nullptr;
  const std::function<bool()>* ready = nullptr;
  bool onQueue = false;                  // a queue task: counts as idle while blocked
  std::uint64_t serial = 0;              // tells this wait apart from a later one at the same address
  bool counted = false;                  // subtracted from the busy count (runtime lock)
  bool timedOut = false;                 // written with both the runtime lock and *mutex held
  std::function<std::size_t()> backlog;  // counts the tasks stuck behind this one on its queue
};

// A queue blocked in sync on another queue.
struct SyncWait {
  const void* target = nullptr;
  std::string waiterLabel;
  std::string targetLabel;
};

}  // namespace

struct VirtualRuntime::Impl {
  using Key = std::pair<double, EventId>;
  using Event = std::variant<Task, std::pair<Waiter*, std::uint64_t>>;

  VirtualClock clock;
  SeededRandom random;

  std::mutex mutex;
  std::condition_variable changed;                // busy count or waiters changed
  std::map<Key, Event> events;                    // guarded by mutex
  std::unordered_map<EventId, double> deadlines;  // guarded by mutex
  EventId nextId = 1;                             // guarded by mutex
  long outstanding = 0;                           // guarded by mutex: queued or running tasks
  long blocked = 0;                               // guarded by mutex: queue tasks blocked in waitUntil
  std::map<Waiter*, std::uint64_t> waiters;       // guarded by mutex: registered waits and their serials
  std::uint64_t nextSerial = 1;                   // guarded by mutex
  bool retired = false;                           // guarded by mutex
  // Each queue waits on at most one other at a time, so the waits form chains; a chain that comes back
  // to its start is a deadlock.
  std::unordered_map<const void*, SyncWait> syncWaits;  // guarded by mutex

  Impl(Date wallStart, std::uint64_t seed) : random(seed) { clock.wall = wallStart.seconds; }

  void moveTo(double uptime) {
    const double delta = uptime - clock.up.load();
    if (delta <= 0) return;
    clock.up = uptime;
    clock.cont = clock.cont.load() + delta;
    clock.wall = clock.wall.load() + delta;
  }

  // Marks a waiter timed out and wakes it. Called with `lock` held; the waiter's own mutex is taken with
  // try_lock (the waiter takes it before ours), dropping ours between attempts.
  void timeOut(std::unique_lock<std::mutex>& lock, Waiter* waiter, std::uint64_t serial) {
    for (;;) {
      auto found = waiters.find(waiter);
      if (found == waiters.end() || found->second != serial) return;  // already gone
      if (waiter->mutex->try_lock()) break;
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    waiter->timedOut = true;
    if (waiter->counted) {
      waiter->counted = false;
      --blocked;
    }
    waiter->mutex->unlock();
    waiter->cv->notify_all();
  }

  enum class Idle { no, unsure, yes };

  // Whether no queue task is queued or running, apart from tasks blocked in a wait that cannot go on
  // (and tasks queued behind them). Called with the runtime lock held.
  Idle idleState() {
    long busy = outstanding - blocked;
    if (busy > 0) {
      for (auto& [waiter, serial] : waiters) {
        if (waiter->counted && waiter->backlog) busy -= static_cast<long>(waiter->backlog());
      }
    }
    if (busy > 0) return Idle::no;
    for (auto& [waiter, serial] : waiters) {
      if (!waiter->counted) continue;
      // Someone working under the waiter's lock: look again shortly.
      if (!waiter->mutex->try_lock()) return Idle::unsure;
      const bool wakes = (*waiter->ready)();
      waiter->mutex->unlock();
      if (wakes) {
        // It was signalled and is about to run again; make sure it hears about it.
        waiter->cv->notify_all();
        return Idle::unsure;
      }
    }
    return Idle::yes;
  }

  // Called with `lock` held; waits a little when not idle.
  bool idleOnce(std::unique_lock<std::mutex>& lock) {
    switch (idleState()) {
      case Idle::yes:
        return true;
      case Idle::no:
        changed.wait_for(lock, std::chrono::milliseconds(100));
        return false;
      case Idle::unsure:
        changed.wait_for(lock, std::chrono::microseconds(200));
        return false;
    }
    return false;
  }

  void waitIdle(std::unique_lock<std::mutex>& lock) {
    const auto start = std::chrono::steady_clock::now();
    while (!idleOnce(lock)) {
      if (std::chrono::steady_clock::now() - start > kIdleWatchdog) {
        std::fprintf(stderr,
                     "VirtualRuntime: queues did not become idle (%ld busy); a task is blocked outside "
                     "the runtime\n",
                     outstanding - blocked);
        std::abort();
      }
    }
  }

  void run(double target) {
    if (SerialQueue::current() != nullptr) {
      std::fprintf(stderr, "VirtualRuntime: advance/runUntilIdle called from queue \"%s\"\n",
                   SerialQueue::current()->label().c_str());
      std::abort();
    }
    std::unique_lock lock(mutex);
    waitIdle(lock);
    for (;;) {
      auto first = events.begin();
      if (first == events.end() || first->first.first > target) break;
      const Key key = first->first;
      Event event = std::move(first->second);
      events.erase(first);
      deadlines.erase(key.second);
      moveTo(key.first);
      if (auto* task = std::get_if<Task>(&event)) {
        lock.unlock();
        if (*task) (*task)();
        *task = nullptr;
        lock.lock();
      } else {
        auto [waiter, serial] = std::get<1>(event);
        timeOut(lock, waiter, serial);
      }
      waitIdle(lock);
    }
    moveTo(target);
    waitIdle(lock);
  }

  void retire() {
    std::vector<Event> dropped;  // destroyed outside the lock
    std::unique_lock lock(mutex);
    retired = true;
    // Only waits with a deadline end here; an untimed wait (sync, Semaphore::wait()) ending early would
    // return before its work ran.
    std::vector<std::pair<Waiter*, std::uint64_t>> timed;
    for (auto& [key, event] : events) {
      if (std::holds_alternative<Task>(event)) {
        dropped.push_back(std::move(event));
      } else {
        timed.push_back(std::get<1>(event));
      }
    }
    events.clear();
    deadlines.clear();
    for (auto [waiter, serial] : timed) timeOut(lock, waiter, serial);
    lock.unlock();
    dropped.clear();
  }
};

VirtualRuntime::VirtualRuntime(Date wallStart, std::uint64_t seed)
    : impl_(std::make_unique<Impl>(wallStart, seed)) {}

VirtualRuntime::~VirtualRuntime() {
  impl_->retire();
}

void VirtualRuntime::advance(double seconds) {
  impl_->run(impl_->clock.up.load() + (seconds > 0 ? seconds : 0));
}

void VirtualRuntime::runUntilIdle() {
  impl_->run(impl_->clock.up.load());
}

void VirtualRuntime::sleepSystem(double seconds) {
  if (seconds <= 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->clock.cont = impl_->clock.cont.load() + seconds;
  impl_->clock.wall = impl_->clock.wall.load() + seconds;
}

void VirtualRuntime::setWallClock(Date date) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock.wall = date.seconds;
}

void VirtualRuntime::retire() {
  impl_->retire();
}

const Clock& VirtualRuntime::clock() const {
  return impl_->clock;
}

Random& VirtualRuntime::random() {
  return impl_->random;
}

Runtime::EventId VirtualRuntime::scheduleAt(double uptimeDeadline, Task fire) {
  std::unique_lock lock(impl_->mutex);
  if (std::isnan(uptimeDeadline)) uptimeDeadline = impl_->clock.up.load();  // keeps the event order sound
  const EventId id = impl_->nextId++;
  if (impl_->retired) {
    lock.unlock();
    return id;  // the test is over: `fire` is dropped here
  }
  impl_->events.emplace(Impl::Key{uptimeDeadline, id}, std::move(fire));
  impl_->deadlines.emplace(id, uptimeDeadline);
  return id;
}

void VirtualRuntime::cancel(EventId id) {
  Impl::Event dropped;
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->deadlines.find(id);
  if (found == impl_->deadlines.end()) return;
  auto event = impl_->events.find(Impl::Key{found->second, id});
  if (event != impl_->events.end()) {
    dropped = std::move(event->second);
    impl_->events.erase(event);
  }
  impl_->deadlines.erase(found);
}

bool VirtualRuntime::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               std::optional<double> uptimeDeadline, const std::function<bool()>& ready) {
  if (ready()) return true;
  Waiter waiter;
  waiter.mutex = lock.mutex();
  waiter.cv = &cv;
  waiter.ready = &ready;
  // Also a task that drains after its queue was released (SerialQueue::current() is null there).
  waiter.backlog = SerialQueue::currentBacklog();
  waiter.onQueue = static_cast<bool>(waiter.backlog);
  EventId event = 0;
  double deadline = 0;
  {
    std::lock_guard guard(impl_->mutex);
    if (uptimeDeadline) {
      if (impl_->retired || !(*uptimeDeadline > impl_->clock.up.load())) return ready();  // NaN too
    }
    waiter.serial = impl_->nextSerial++;
    if (uptimeDeadline) {
      event = impl_->nextId++;
      deadline = *uptimeDeadline;
      impl_->events.emplace(Impl::Key{deadline, event}, std::pair{&waiter, waiter.serial});
      impl_->deadlines.emplace(event, deadline);
    }
    impl_->waiters.emplace(&waiter, waiter.serial);
    if (waiter.onQueue) {
      waiter.counted = true;
      ++impl_->blocked;
      impl_->changed.notify_all();
    }
  }
  // The test's own thread cannot advance time while it waits: when everything else is idle or waits on
  // virtual time for long, nothing will ever wake it, so say so instead of hanging.
  const bool testThread = !waiter.onQueue && ::gettid() == ::getpid();
  int stuckSeconds = 0;
  while (!waiter.timedOut && !ready()) {
    if (!testThread) {
      cv.wait(lock);
      continue;
    }
    if (cv.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::no_timeout) continue;
    bool stuck;
    {
      std::lock_guard guard(impl_->mutex);
      stuck = impl_->idleState() == Impl::Idle::yes;
    }
    stuckSeconds = stuck ? stuckSeconds + 1 : 0;
    if (stuckSeconds >= kStuckSeconds) {
      std::fprintf(stderr,
                   "VirtualRuntime: the test thread waits for queues that are all idle or waiting on "
                   "virtual time; advance the runtime (or let blocked tasks finish) before waiting on or "
                   "destroying a queue\n");
      std::abort();
    }
  }
  {
    std::lock_guard guard(impl_->mutex);
    impl_->waiters.erase(&waiter);
    if (waiter.counted) {
      waiter.counted = false;
      --impl_->blocked;
    }
    if (event != 0 && impl_->deadlines.erase(event) != 0) impl_->events.erase(Impl::Key{deadline, event});
    impl_->changed.notify_all();
  }
  return ready();
}

void VirtualRuntime::taskQueued() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->outstanding;
}

void VirtualRuntime::taskFinished() {
  std::lock_guard lock(impl_->mutex);
  --impl_->outstanding;
  impl_->changed.notify_all();
}

void VirtualRuntime::syncWaitBegins(const void* waiter, const std::string& waiterLabel, const void* target,
                                    const std::string& targetLabel) {
  std::lock_guard lock(impl_->mutex);
  impl_->syncWaits[waiter] = SyncWait{target, waiterLabel, targetLabel};
  std::string chain = "\"" + waiterLabel + "\"";
  const void* at = waiter;
  for (std::size_t step = 0; step < impl_->syncWaits.size(); ++step) {
    auto found = impl_->syncWaits.find(at);
    if (found == impl_->syncWaits.end()) return;
    chain += " -> \"" + found->second.targetLabel + "\"";
    at = found->second.target;
    if (at == waiter) {
      std::fprintf(stderr, "VirtualRuntime: deadlock: queues wait on each other in sync: %s\n",
                   chain.c_str());
      std::abort();
    }
  }
}

void VirtualRuntime::syncWaitEnds(const void* waiter) {
  std::lock_guard lock(impl_->mutex);
  impl_->syncWaits.erase(waiter);
}

void detail::blockingCallDidNotReturn(const std::string& queueLabel, double maxSeconds) {
  std::fprintf(stderr, "runBlockingOn: the call on queue \"%s\" did not return within %g s of virtual time\n",
               queueLabel.c_str(), maxSeconds);
  std::abort();
}

ScopedVirtualRuntime::ScopedVirtualRuntime(Date wallStart, std::uint64_t seed)
    : runtime_(std::make_shared<VirtualRuntime>(wallStart, seed)), previous_(Runtime::install(runtime_)) {}

ScopedVirtualRuntime::~ScopedVirtualRuntime() {
  Runtime::install(previous_);
  // Objects that outlive the test fall back to the previous runtime; events still pending here never fire.
  runtime_->retire();
}

}  // namespace qv::test
