#include "runtime/NotificationCenter.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {
namespace {

struct Observer {
  std::string name;  // empty: every notification
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<const NotificationCenter::Handler> handler;
  // Cleared by removeObserver, so a delivery still queued when the observer goes is skipped.
  std::shared_ptr<std::atomic<bool>> active;
};

}  // namespace

struct NotificationCenter::Impl {
  std::mutex mutex;
  ObserverId nextId = 1;                     // guarded by mutex
  std::map<ObserverId, Observer> observers;  // guarded by mutex
};

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name,
                                                               std::shared_ptr<SerialQueue> queue,
                                                               Handler handler) {
  Observer observer{std::move(name), std::move(queue), std::make_shared<const Handler>(std::move(handler)),
                    std::make_shared<std::atomic<bool>>(true)};
  std::lock_guard lock(impl_->mutex);
  const ObserverId id = impl_->nextId++;
  impl_->observers.emplace(id, std::move(observer));
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  Observer removed;  // released outside the lock
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->observers.find(id);
  if (found == impl_->observers.end()) return;
  found->second.active->store(false);
  removed = std::move(found->second);
  impl_->observers.erase(found);
}

void NotificationCenter::post(Notification notification) {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, observer] : impl_->observers) {
      if (observer.name.empty() || observer.name == notification.name) targets.push_back(observer);
    }
  }
  if (targets.empty()) return;
  auto shared = std::make_shared<const Notification>(std::move(notification));
  for (auto& observer : targets) {
    if (observer.queue) {
      observer.queue->async([handler = observer.handler, active = observer.active, shared] {
        if (active->load()) (*handler)(*shared);
      });
    } else if (observer.active->load()) {
      (*observer.handler)(*shared);
    }
  }
}

void NotificationCenter::post(std::string name, std::any object) {
  post(Notification{std::move(name), std::move(object), {}});
}

}  // namespace qv
