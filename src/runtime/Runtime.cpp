#include "runtime/Runtime.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

// Set on the runtime's event thread, which must never wait for a queue to drain (see ~SerialQueue).
thread_local bool onEventThread = false;

namespace {

double readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class SystemClock final : public Clock {
 public:
  Date now() const override { return Date::fromUnix(readClock(CLOCK_REALTIME)); }
  double uptime() const override { return readClock(CLOCK_MONOTONIC); }
  double continuous() const override { return readClock(CLOCK_BOOTTIME); }
};

// Uptime is CLOCK_MONOTONIC, which is what steady_clock reads on Linux, so deadlines convert directly.
// Far deadlines are clamped so the conversion to nanoseconds cannot overflow.
std::chrono::steady_clock::time_point steadyPoint(double uptimeDeadline) {
  const double limit = readClock(CLOCK_MONOTONIC) + 1e8;
  if (!(uptimeDeadline < limit)) uptimeDeadline = limit;
  if (uptimeDeadline < 0) uptimeDeadline = 0;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(uptimeDeadline)));
}

// The production runtime: system clocks and one timer thread.
class SystemRuntime final : public Runtime {
 public:
  const Clock& clock() const override { return clock_; }
  Random& random() override { return random_; }

  EventId scheduleAt(double uptimeDeadline, Task fire) override {
    if (std::isnan(uptimeDeadline)) uptimeDeadline = clock_.uptime();  // NaN would break the event order
    std::lock_guard lock(mutex_);
    const EventId id = nextId_++;
    const Key key{uptimeDeadline, id};
    events_.emplace(key, std::move(fire));
    deadlines_.emplace(id, uptimeDeadline);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    }
    if (events_.begin()->first == key) cv_.notify_one();
    return id;
  }

  void cancel(EventId id) override {
    Task dropped;  // destroyed outside the lock: it may own the last reference to a queue
    {
      std::lock_guard lock(mutex_);
      auto found = deadlines_.find(id);
      if (found == deadlines_.end()) return;
      auto event = events_.find(Key{found->second, id});
      if (event != events_.end()) {
        dropped = std::move(event->second);
        events_.erase(event);
      }
      deadlines_.erase(found);
    }
  }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<double> uptimeDeadline, const std::function<bool()>& ready) override {
    if (!uptimeDeadline) {
      cv.wait(lock, ready);
      return true;
    }
    if (std::isnan(*uptimeDeadline)) return ready();  // a NaN time-out is already over
    return cv.wait_until(lock, steadyPoint(*uptimeDeadline), ready);
  }

 private:
  using Key = std::pair<double, EventId>;

  void run() {
    pthread_setname_np(pthread_self(), "qv.timer");  // its wake-ups can be counted from outside
    onEventThread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (events_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = events_.begin();
      const double deadline = first->first.first;
      if (deadline > clock_.uptime()) {
        cv_.wait_until(lock, steadyPoint(deadline));
        continue;
      }
      Task fire = std::move(first->second);
      deadlines_.erase(first->first.second);
      events_.erase(first);
      lock.unlock();
      if (fire) fire();
      fire = nullptr;
      lock.lock();
    }
  }

  SystemClock clock_;
  SeededRandom random_{SeededRandom::systemSeed()};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, Task> events_;                     // guarded by mutex_
  std::unordered_map<EventId, double> deadlines_;  // guarded by mutex_
  EventId nextId_ = 1;                             // guarded by mutex_
  std::thread thread_;  // started on first use; never joined (the runtime lives as long as the process)
};

// Never destroyed: queues and timers may still use it while the process exits.
std::shared_ptr<Runtime>& systemRuntime() {
  static auto* runtime = new std::shared_ptr<Runtime>(std::make_shared<SystemRuntime>());
  return *runtime;
}

std::mutex& installMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<Runtime>* installed = nullptr;  // guarded by installMutex()
// Every runtime that was ever current is kept alive, so a reference taken from current() just before an
// install never dangles (tests install one runtime each; they are small once retired).
std::vector<std::shared_ptr<Runtime>>* retired = nullptr;  // guarded by installMutex()
std::atomic<Runtime*> currentRuntime{nullptr};

}  // namespace

std::shared_ptr<Runtime> Runtime::currentShared() {
  std::lock_guard lock(installMutex());
  if (!installed) {
    installed = new std::shared_ptr<Runtime>(systemRuntime());
    currentRuntime.store(installed->get(), std::memory_order_release);
  }
  return *installed;
}

Runtime& Runtime::current() {
  if (Runtime* runtime = currentRuntime.load(std::memory_order_acquire)) return *runtime;
  return *currentShared();
}

std::shared_ptr<Runtime> Runtime::install(std::shared_ptr<Runtime> runtime) {
  if (!runtime) runtime = systemRuntime();
  std::lock_guard lock(installMutex());
  if (!installed) installed = new std::shared_ptr<Runtime>(systemRuntime());
  if (!retired) retired = new std::vector<std::shared_ptr<Runtime>>;
  std::shared_ptr<Runtime> previous = *installed;
  if (previous != systemRuntime() &&
      std::find(retired->begin(), retired->end(), previous) == retired->end()) {
    retired->push_back(previous);
  }
  *installed = std::move(runtime);
  currentRuntime.store(installed->get(), std::memory_order_release);
  return previous;
}

Date wallNow() {
  return Runtime::current().clock().now();
}
double uptimeNow() {
  return Runtime::current().clock().uptime();
}
double continuousNow() {
  return Runtime::current().clock().continuous();
}
Random& random() {
  return Runtime::current().random();
}

}  // namespace qv
