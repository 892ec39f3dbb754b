#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/SerialQueue.h"

namespace qv::test {

// The watcher of a fake platform service: tell() calls it on its queue, unless it was dropped (or
// replaced) before the call ran. Any thread.
class FakeWatch {
 public:
  void set(std::shared_ptr<SerialQueue> queue, std::function<void()> changed) {
    std::lock_guard lock(state_->mutex);
    state_->queue = std::move(queue);
    state_->changed = std::make_shared<std::function<void()>>(std::move(changed));
  }
  void reset() {
    std::lock_guard lock(state_->mutex);
    state_->queue.reset();
    state_->changed.reset();
  }
  bool active() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue != nullptr;
  }
  void tell() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue) return;
    state_->queue->async([state = state_, changed = state_->changed] {
      {
        std::lock_guard hold(state->mutex);
        if (state->changed != changed) return;
      }
      (*changed)();
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<std::function<void()>> changed;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::test
