#include "support/FakeQuitRequests.h"

#include <utility>

namespace qv::test {

void FakeQuitRequests::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  std::lock_guard lock(state_->mutex);
  if (state_->queue || state_->cancelled) return;
  state_->queue = std::move(queue);
  state_->handler = std::move(handler);
}

void FakeQuitRequests::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->queue = nullptr;
  state_->handler = nullptr;
}

void FakeQuitRequests::post(platform::QuitRequest request) {
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue) return;
    queue = state_->queue;
  }
  queue->async([state = state_, request = std::move(request)] {
    Handler handler;
    {
      std::lock_guard lock(state->mutex);
      handler = state->handler;
    }
    if (handler) handler(request);
  });
}

bool FakeQuitRequests::watching() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue != nullptr;
}

}  // namespace qv::test
