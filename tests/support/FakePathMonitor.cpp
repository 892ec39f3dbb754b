#include "support/FakePathMonitor.h"

#include <utility>

namespace qv::test {

void FakePathMonitor::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->queue = std::move(queue);
  state_->handler = std::move(handler);
}

void FakePathMonitor::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->handler = nullptr;
}

void FakePathMonitor::report(platform::PathStatus status) {
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue || state_->cancelled) return;
    queue = state_->queue;
  }
  queue->async([state = state_, status = std::move(status)] {
    Handler handler;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) return;
      handler = state->handler;
    }
    if (handler) handler(status);
  });
}

void FakePathMonitor::reportSatisfied(bool satisfied) {
  platform::PathStatus status;
  status.satisfied = satisfied;
  if (satisfied) status.interfaceTypes = {platform::InterfaceType::wired};
  report(std::move(status));
}

bool FakePathMonitor::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue != nullptr;
}

bool FakePathMonitor::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace qv::test
