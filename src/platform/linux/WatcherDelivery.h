#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv::platform {

// How a watcher thread hands its events to the caller's queue, with the watchers' promise: once
// close() returns, no handler runs again (a handler running at that moment finishes first, unless
// close() is called from inside it).
template <class Event, class Handler>
class WatcherDelivery : public std::enable_shared_from_this<WatcherDelivery<Event, Handler>> {
 public:
  // The first call wins; false when already opened or closed.
  bool open(std::shared_ptr<SerialQueue> queue, Handler handler) {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_) return false;
    queue_ = std::move(queue);
    handler_ = std::move(handler);
    return true;
  }

  bool isClosed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void post(Event event) {
    std::shared_ptr<SerialQueue> target;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !queue_) return;
      target = queue_;
    }
    target->async([self = this->shared_from_this(), event = std::move(event)] { self->deliver(event); });
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (queue_ && !queue_->isCurrent()) idle_.wait(lock, [&] { return running_ == 0; });
    handler_ = nullptr;
  }

 private:
  // On the caller's queue only.
  void deliver(const Event& event) {
    Handler call;
    {
      std::lock_guard lock(mutex_);
      QV_CHECK_ON_QUEUE(*queue_);
      if (closed_) return;
      call = handler_;
      ++running_;
    }
    call(event);
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::shared_ptr<SerialQueue> queue_;  // guarded by mutex_
  Handler handler_;                     // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_
  int running_ = 0;                     // handlers running now; guarded by mutex_
};

}  // namespace qv::platform
