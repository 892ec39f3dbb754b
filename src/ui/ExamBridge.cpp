#include "ui/ExamBridge.h"

#include <string>
#include <utility>

#include "core/NotificationNames.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

std::shared_ptr<ExamBridge> ExamBridge::make(NotificationCenter* center) {
  auto bridge = std::make_shared<ExamBridge>(Key{}, QV_REQUIRED(center, "no notification centre given"));
  bridge->subscribe();
  return bridge;
}

ExamBridge::ExamBridge(Key, NotificationCenter& center) : center_(center) {}

ExamBridge::~ExamBridge() {
  for (auto id : subscriptions_) center_.removeObserver(id);
}

void ExamBridge::subscribe() {
  std::weak_ptr<ExamBridge> weak = weak_from_this();
  subscriptions_.push_back(center_.addObserver(
      std::string(notification::examStateDidChange), mainQueue(), [weak](const Notification& note) {
        const auto* state = std::any_cast<ExamStateSnapshot>(&note.object);
        auto self = weak.lock();
        if (state && self) self->apply(*state);
      }));
  subscriptions_.push_back(center_.addObserver(
      std::string(notification::examTimeDidChange), mainQueue(), [weak](const Notification& note) {
        const auto* extension = std::any_cast<ExamExtensionSnapshot>(&note.object);
        auto self = weak.lock();
        if (extension && self) self->apply(*extension);
      }));
}

const std::optional<ExamContext::Snapshot>& ExamBridge::snapshot() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return snapshot_;
}

const std::optional<ExamStateSnapshot>& ExamBridge::stateSignal() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return stateSignal_;
}

const std::optional<ExamExtensionSnapshot>& ExamBridge::extensionSignal() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return extensionSignal_;
}

ExamBridge::ObserverId ExamBridge::addObserver(std::function<void(Change)> observer) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return observers_.add(std::move(observer));
}

void ExamBridge::removeObserver(ObserverId id) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  observers_.remove(id);
}

void ExamBridge::apply(const ExamStateSnapshot& state) {
  stateSignal_ = state;
  publish(Change::state);
  snapshot_ = state.snapshot;
  publish(Change::snapshot);
}

void ExamBridge::apply(const ExamExtensionSnapshot& extension) {
  extensionSignal_ = extension;
  publish(Change::extension);
  snapshot_ = extension.updated;
  publish(Change::snapshot);
}

void ExamBridge::publish(Change change) {
  // A copy: an observer may add or remove observers.
  observers_.notify(change);
}

}  // namespace qv
