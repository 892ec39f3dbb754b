#include "runtime/SerialQueue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/Clock.h"
#include "runtime/Runtime.h"

namespace qv {

extern thread_local bool onEventThread;  // Runtime.cpp

namespace {

thread_local SerialQueue* currentQueue = nullptr;
thread_local std::weak_ptr<void> currentImpl;          // the running queue's Impl
bool onMainQueueThread(const SerialQueue* releasing);  // below

struct QueuedTask {
  Task task;
  // The runtime told about this task, so the bookkeeping stays balanced when a test swaps runtimes.
  std::shared_ptr<Runtime> runtime;
};

}  // namespace

struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
  explicit Impl(std::string name) : label(std::move(name)) {}

  const std::string label;  // a copy that outlives the queue object while the worker drains
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<QueuedTask> tasks;  // guarded by mutex
  bool stopping = false;         // guarded by mutex
  // Set once the worker has drained the queue and ends. A lock of its own: the test runtime looks at
  // `tasks` while holding its lock, and a destructor waiting here holds this one while calling it.
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool finished = false;         // guarded by doneMutex
  SerialQueue* owner = nullptr;  // guarded by mutex; null once the queue object is gone
  std::thread thread;            // started by the first async (guarded by mutex)

  void startLocked() {
    if (thread.joinable()) return;
    thread = std::thread([self = shared_from_this()] { self->run(); });
  }

  void run() {
    currentImpl = weak_from_this();
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return !tasks.empty() || stopping; });
      if (tasks.empty()) {
        lock.unlock();
        std::lock_guard done(doneMutex);
        finished = true;
        doneCv.notify_all();
        return;
      }
      QueuedTask item = std::move(tasks.front());
      tasks.pop_front();
      currentQueue = owner;
      lock.unlock();
      item.task();
      // The task's captures go first: dropping them may release the queue itself (see ~SerialQueue).
      item.task = nullptr;
      currentQueue = nullptr;
      item.runtime->taskFinished();
      item.runtime.reset();
      lock.lock();
    }
  }
};

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>(label_)) {
  impl_->owner = this;
}

SerialQueue::~SerialQueue() {
  // The worker holds the Impl; it drains what is queued, then ends.
  std::shared_ptr<Impl> impl = impl_;
  std::thread thread;
  {
    std::lock_guard lock(impl->mutex);
    impl->stopping = true;
    impl->owner = nullptr;
    thread = std::move(impl->thread);
  }
  impl->cv.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Released from one of its own tasks: the worker finishes the rest on its own.
    currentQueue = nullptr;
    thread.detach();
  } else if (currentQueue != nullptr || onEventThread || onMainQueueThread(this)) {
    // Released from another queue's task, by the event that queued work on it or on the thread serving
    // the main queue (the interface's event loop, which must not freeze): waiting here could wait on a
    // task that syncs back to that queue or waits for the next event. The worker drains the rest on
    // its own.
    thread.detach();
  } else {
    // Wait through the runtime, so a test runtime can tell a queue waiting on virtual time from a hang.
    std::shared_ptr<Runtime> runtime = Runtime::currentShared();
    {
      std::unique_lock lock(impl->doneMutex);
      runtime->waitUntil(lock, impl->doneCv, std::nullopt, [&] { return impl->finished; });
    }
    thread.join();
  }
}

void SerialQueue::async(Task task) {
  // The task may hold the last reference to this queue, and the worker may run it and release the queue
  // before this returns: once the task is queued only the Impl, kept here, is touched.
  std::shared_ptr<Impl> impl = impl_;
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  runtime->taskQueued();
  {
    std::lock_guard lock(impl->mutex);
    impl->tasks.push_back(QueuedTask{std::move(task), std::move(runtime)});
    impl->startLocked();
  }
  impl->cv.notify_one();
}

DelayedTask SerialQueue::asyncAfter(double seconds, Task task) {
  return DelayedTask::schedule(shared_from_this(), seconds, std::move(task));
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    std::fprintf(stderr, "SerialQueue::sync called from its own queue \"%s\": this would deadlock\n",
                 label_.c_str());
    std::abort();
  }
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  // A wait of one queue on another, for the runtime's deadlock check. The edge ends on this queue
  // before `done` is set, so the waiter never looks blocked on it once this queue has moved on.
  const void* waiter = nullptr;
  if (auto running = std::static_pointer_cast<Impl>(currentImpl.lock())) {
    waiter = running.get();
    runtime->syncWaitBegins(waiter, running->label, impl_.get(), label_);
  }
  async([state, &task, runtime, waiter] {
    task();
    if (waiter) runtime->syncWaitEnds(waiter);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  runtime->waitUntil(lock, state->cv, std::nullopt, [&] { return state->done; });
}

bool SerialQueue::drain(double seconds) {
  if (isCurrent()) return false;
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  async([state] {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  std::unique_lock lock(state->mutex);
  return runtime->waitUntil(lock, state->cv, uptimeNow() + seconds, [&] { return state->done; });
}

bool SerialQueue::isCurrent() const {
  return currentQueue == this;
}

SerialQueue* SerialQueue::current() {
  return currentQueue;
}

std::function<std::size_t()> SerialQueue::currentBacklog() {
  // By the worker, not by currentQueue: tasks drained after the queue object is gone count as well.
  auto running = std::static_pointer_cast<Impl>(currentImpl.lock());
  if (!running) return {};
  return [weak = std::weak_ptr<Impl>(running)]() -> std::size_t {
    auto impl = weak.lock();
    if (!impl) return 0;
    std::lock_guard lock(impl->mutex);
    return impl->tasks.size();
  };
}

namespace {
std::mutex mainQueueMutex;
std::shared_ptr<SerialQueue>* mainQueueHolder = nullptr;  // guarded by mainQueueMutex; never destroyed
}  // namespace

std::shared_ptr<SerialQueue> mainQueue() {
  std::lock_guard lock(mainQueueMutex);
  if (!mainQueueHolder) mainQueueHolder = new std::shared_ptr<SerialQueue>();
  if (!*mainQueueHolder) *mainQueueHolder = SerialQueue::make("main");
  return *mainQueueHolder;
}

namespace {
// Asks the installed main queue without making one. A main queue of its own kind (not served by a worker
// of this file) tells by its own isCurrent().
bool onMainQueueThread(const SerialQueue* releasing) {
  std::shared_ptr<SerialQueue> main;  // released outside the lock
  {
    std::lock_guard lock(mainQueueMutex);
    if (mainQueueHolder) main = *mainQueueHolder;
  }
  return main && main.get() != releasing && main->isCurrent();
}
}  // namespace

void setMainQueue(std::shared_ptr<SerialQueue> queue) {
  std::shared_ptr<SerialQueue> previous;  // released outside the lock
  std::lock_guard lock(mainQueueMutex);
  if (!mainQueueHolder) mainQueueHolder = new std::shared_ptr<SerialQueue>();
  previous = std::exchange(*mainQueueHolder, std::move(queue));
}

}  // namespace qv
