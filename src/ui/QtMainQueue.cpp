#include "ui/QtMainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/Fatal.h"
#include "runtime/Runtime.h"

namespace qv {

namespace {

QEvent::Type drainEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace

// Shared by the queue and its receiver, so tasks queued before the last release of the queue still
// run, and posts after the application is gone find a closed door rather than a deleted object.
struct QtMainQueue::State {
  class Receiver;

  const std::thread::id guiThread = std::this_thread::get_id();
  std::atomic<bool> open{true};  // false once the receiver (and so the application) is gone
  std::mutex mutex;
  std::deque<Task> tasks;        // guarded by mutex
  Receiver* receiver = nullptr;  // guarded by mutex; null once destroyed

  // On the GUI thread: runs the oldest task. One event per task keeps the order (Qt delivers one
  // receiver's posted events in order) and lets a nested event loop go on serving the queue.
  void runOne() {
    Task task;
    {
      std::lock_guard lock(mutex);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }

  void close() {
    std::deque<Task> dropped;  // released outside the lock: captures may post again
    {
      std::lock_guard lock(mutex);
      open = false;
      receiver = nullptr;
      dropped.swap(tasks);
    }
  }
};

// Lives on the GUI thread as a child of the application object, which deletes it when it goes.
class QtMainQueue::State::Receiver final : public QObject {
 public:
  Receiver(std::shared_ptr<State> state, QObject* parent) : QObject(parent), state_(std::move(state)) {}
  ~Receiver() override { state_->close(); }

  bool event(QEvent* e) override {
    if (e->type() != drainEventType()) return QObject::event(e);
    state_->runOne();
    return true;
  }

 private:
  const std::shared_ptr<State> state_;
};

std::shared_ptr<QtMainQueue> QtMainQueue::make() {
  QCoreApplication* app = QCoreApplication::instance();
  QV_CHECK(app != nullptr, "QtMainQueue made before the application object");
  QV_CHECK(app->thread() == QThread::currentThread(), "QtMainQueue made off the GUI thread");
  auto state = std::make_shared<State>();
  state->receiver = new State::Receiver(state, app);
  return std::shared_ptr<QtMainQueue>(new QtMainQueue(std::move(state)));
}

QtMainQueue::QtMainQueue(std::shared_ptr<State> state) : SerialQueue("main"), state_(std::move(state)) {}

// The receiver stays with the application and finishes what is queued.
QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(Task task) {
  std::unique_lock lock(state_->mutex);
  if (!state_->receiver) {
    lock.unlock();
    return;  // the loop has ended: `task` is released here, unrun
  }
  state_->tasks.push_back(std::move(task));
  // Thread-safe; under the lock so the receiver cannot be deleted in between.
  QCoreApplication::postEvent(state_->receiver, new QEvent(drainEventType()));
}

void QtMainQueue::sync(const Task& task) {
  if (isCurrent()) {
    std::fprintf(stderr, "SerialQueue::sync called from its own queue \"%s\": this would deadlock\n",
                 label().c_str());
    std::abort();
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // guarded by mutex
  };
  // Signals when the posted task is released: after it ran, or unrun when the loop has ended.
  struct Signal {
    std::shared_ptr<Done> done;
    ~Signal() {
      std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    }
  };
  auto done = std::make_shared<Done>();
  std::shared_ptr<Signal> signal(new Signal{done});
  async([signal, &task] { task(); });
  signal.reset();
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  std::unique_lock lock(done->mutex);
  runtime->waitUntil(lock, done->cv, std::nullopt, [&] { return done->done; });
}

bool QtMainQueue::isCurrent() const {
  return std::this_thread::get_id() == state_->guiThread && state_->open.load();
}

}  // namespace qv
