#include "support/FakeSessionEvents.h"

#include <utility>

namespace qv::test {

void FakeSessionEvents::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->queue = std::move(queue);
  state_->handler = std::move(handler);
  ++state_->generation;
  ++state_->starts;
}

void FakeSessionEvents::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->queue = nullptr;
  state_->handler = nullptr;
  ++state_->generation;
  ++state_->cancels;
}

void FakeSessionEvents::post(platform::SessionEvent event) {
  std::shared_ptr<SerialQueue> queue;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue) return;
    queue = state_->queue;
    generation = state_->generation;
  }
  queue->async([state = state_, event, generation] {
    Handler handler;
    {
      std::lock_guard lock(state->mutex);
      if (state->generation != generation) return;
      handler = state->handler;
    }
    if (handler) handler(event);
  });
}

platform::SessionEventsFactory FakeSessionEvents::factory() {
  return [self = shared_from_this()]() -> std::shared_ptr<platform::SessionEvents> { return self; };
}

bool FakeSessionEvents::watching() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue != nullptr;
}

int FakeSessionEvents::startCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}

int FakeSessionEvents::cancelCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancels;
}

}  // namespace qv::test
