#include "runtime/Semaphore.h"

#include <condition_variable>
#include <mutex>

#include "runtime/Runtime.h"

namespace qv {

struct Semaphore::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;  // guarded by mutex
};

Semaphore::Semaphore(long initial) : impl_(std::make_shared<Impl>()) {
  impl_->count = initial;
}

Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->count;
  impl_->cv.notify_all();
}

void Semaphore::wait() {
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  const std::shared_ptr<Impl> impl = impl_;  // a waiter keeps the state alive
  std::unique_lock lock(impl->mutex);
  runtime->waitUntil(lock, impl->cv, std::nullopt, [&] { return impl->count > 0; });
  --impl->count;
}

bool Semaphore::wait(double timeoutSeconds) {
  std::shared_ptr<Runtime> runtime = Runtime::currentShared();
  const std::shared_ptr<Impl> impl = impl_;  // a waiter keeps the state alive
  const double deadline = runtime->clock().uptime() + timeoutSeconds;
  std::unique_lock lock(impl->mutex);
  if (!runtime->waitUntil(lock, impl->cv, deadline, [&] { return impl->count > 0; })) return false;
  --impl->count;
  return true;
}

}  // namespace qv
