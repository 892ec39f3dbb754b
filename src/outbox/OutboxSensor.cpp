#include "outbox/OutboxSensor.h"

#include "core/NetworkContext.h"
#include "core/Token.h"
#include "outbox/OfflineStore.h"

namespace qv {

OutboxSensor::OutboxSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                           SensorDependencies dependencies, SensorMisc misc,
                           std::shared_ptr<OfflineStore> store, LoggerUtil* logger)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      store_(std::move(store)),
      logger_(logger) {
  QV_CHECK(store_ != nullptr, "OutboxSensor needs a store");
  QV_CHECK(logger_ != nullptr, "OutboxSensor needs the log");
}

std::shared_ptr<PendingUploader> OutboxSensor::uploader() const {
  std::lock_guard lock(uploaderLock_);
  return uploader_;
}

void OutboxSensor::start() {
  {
    std::lock_guard lock(uploaderLock_);
    stopped_ = false;
  }
  BaseSensor::start();
}

void OutboxSensor::stop() {
  BaseSensor::stop();
  std::lock_guard lock(uploaderLock_);
  stopped_ = true;
  if (uploader_) uploader_->stop();
}

void OutboxSensor::run() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  const auto& network = dependencies().network;
  if (!network || !network->isOnline()) return;
  if (!Token::isValidText(dependencies().token->value())) return;
  std::shared_ptr<PendingUploader> uploader;
  {
    std::lock_guard lock(uploaderLock_);
    if (stopped_) return;
    if (!uploader_) {
      uploader_ = PendingUploader::make(
          {dependencies().http, store_, logger_, dependencies().token, dependencies().settings}, true);
    }
    uploader = uploader_;
  }
  if (uploader->isRunning()) return;
  if (store_->count() == 0) return;
  // A tick already running when stop() came must not start a round after it.
  std::lock_guard lock(uploaderLock_);
  if (!stopped_) uploader->start();
}

}  // namespace qv
