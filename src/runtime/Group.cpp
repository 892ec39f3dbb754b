#include "runtime/Group.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/Runtime.h"

namespace qv {

struct Group::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;                                                      // guarded by mutex
  std::vector<std::pair<std::shared_ptr<SerialQueue>, Task>> waiting;  // guarded by mutex
};

Group::Group() : impl_(std::make_shared<Impl>()) {}

Group::~Group() = default;

void Group::enter() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->count;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<SerialQueue>, Task>> due;
  {
    std::lock_guard lock(impl_->mutex);
    // An unbalanced leave is a caller bug; the count stays at zero rather than going negative.
    if (impl_->count > 0) --impl_->count;
    if (impl_->count > 0) return;
    due.swap(impl_->waiting);
    impl_->cv.notify_all();
  }
  for (auto& [queue, task] : due) queue->async(std::move(task));
}

void Group::notify(std::shared_ptr<SerialQueue> queue, Task task) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->count > 0) {
      impl_->waiting.emplace_back(std::move(queue), std::move(task));
      return;
    }
  }
  queue->async(std::move(task));
}

void Group::wait() {
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  const std::shared_ptr<Impl> impl = impl_;  // a waiter keeps the state alive
  std::unique_lock lock(impl->mutex);
  runtime->waitUntil(lock, impl->cv, std::nullopt, [&] { return impl->count == 0; });
}

bool Group::wait(double timeoutSeconds) {
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  const std::shared_ptr<Impl> impl = impl_;  // a waiter keeps the state alive
  const double deadline = runtime->clock().uptime() + timeoutSeconds;
  std::unique_lock lock(impl->mutex);
  return runtime->waitUntil(lock, impl->cv, deadline, [&] { return impl->count == 0; });
}

}  // namespace qv
