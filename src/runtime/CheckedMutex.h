#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace qv {

// A mutex that knows which thread holds it, so that members that need it held can check so in every
// build (QV_CHECK(mutex.isHeldByCurrentThread(), ...)). Usable with std::lock_guard and unique_lock.
class CheckedMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Only the holder can see its own id here; any other thread sees another value.
  bool isHeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace qv
