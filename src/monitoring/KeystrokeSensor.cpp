#include "monitoring/KeystrokeSensor.h"

#include <utility>

#include "core/Formats.h"
#include "core/LogContextLatch.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/http/HTTPClient.h"
#include "monitoring/InputMonitoringProbe.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "session/ExamContext.h"

namespace qv {

KeystrokeSensor::KeystrokeSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                                 SensorDependencies dependencies, SensorMisc misc,
                                 std::shared_ptr<KeystrokeCounting> counting, LoggerUtil* logger)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      counting_(std::move(counting)),
      logger_(QV_REQUIRED(logger, "no log given")),
      supervisorQueue_(SerialQueue::make(std::string(kSupervisorQueueLabel))) {
  QV_CHECK(counting_ != nullptr, "the keystroke sensor needs the keystroke counting");
}

KeystrokeSensor::~KeystrokeSensor() {
  if (supervisor_) supervisor_->cancel();
}

void KeystrokeSensor::start() {
  BaseSensor::start();
  std::weak_ptr<BaseSensor> weak = weak_from_this();
  auto timer = RepeatingTimer::start(supervisorQueue_, 1, 1, 0, [weak] {
    if (auto self = weak.lock()) static_cast<KeystrokeSensor&>(*self).reconcile();
  });
  std::lock_guard lock(timerLock_);
  if (supervisor_) supervisor_->cancel();
  supervisor_ = std::move(timer);
}

void KeystrokeSensor::stop() {
  {
    std::lock_guard lock(stopLock_);
    stopped_ = true;
  }
  std::shared_ptr<RepeatingTimer> timer;
  {
    std::lock_guard lock(timerLock_);
    timer = std::move(supervisor_);
  }
  if (timer) timer->cancel();
  // A tick in progress finishes first; a start it completed after `stopped_` was set it undoes itself.
  supervisorQueue_->sync([] {});
  counting_->stopLiveTap();
  BaseSensor::stop();
}

void KeystrokeSensor::reconcile() {
  QV_CHECK_ON_QUEUE(*supervisorQueue_);
  {
    std::lock_guard lock(stopLock_);
    if (stopped_) return;
  }
  const bool collecting = dependencies().exam->isCollecting();
  if (!collecting) {
    const bool running = counting_->isHelperRunning();
    if (running) counting_->stopLiveTap();
    // Counts of a helper that ended on its own are dropped with the rest.
    if (running || counting_->hasUnreportedCounts()) {
      const InputCounts dropped = counting_->drain();
      if (dropped.keyCount + dropped.pasteCount >= 1) {
        logger_.write("Keystroke: prøven er ikke (længere) i gang; sidste interval kasseres", LogLevel::info);
      }
    }
    return;
  }
  if (counting_->isHelperRunning()) {
    const Date now = wallNow();
    if (now.timeIntervalSince(lastRevocationCheck_) >= kRevocationCheckSeconds) {
      lastRevocationCheck_ = now;
      counting_->verifyStillGranted();
    }
    return;
  }
  if (counting_->startLiveTap()) {
    bool stopped = false;
    {
      std::lock_guard lock(stopLock_);
      stopped = stopped_;
    }
    if (stopped) {
      counting_->stopLiveTap();
      return;
    }
  } else if (!hasLoggedWaiting_) {
    hasLoggedWaiting_ = true;
    logger_.write("Keystroke: ingen tilladelse til Inputovervågning endnu; prøver igen hvert 10. sek.",
                  LogLevel::warning);
    return;
  }
  if (counting_->isHelperRunning()) hasLoggedWaiting_ = false;
}

void KeystrokeSensor::run() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  // Also when no helper runs now: counts read from one that has ended are reported, not lost.
  flush();
}

void KeystrokeSensor::flush() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  const Date now = dependencies().clock->now();
  const InputCounts counts = counting_->drain();
  if (counts.keyCount == 0 && counts.pasteCount == 0) return;
  if (!dependencies().exam->isWithinWindow(now)) {
    logger_.write("Keystroke: interval uden for prøvetiden kasseres", LogLevel::info);
    return;
  }
  auto latch = LogContextLatch::open(logger_.start(coloredLabel(), logIcon()), logger_);
  logger_.write("keys=" + std::to_string(counts.keyCount) + " pastes=" + std::to_string(counts.pasteCount) +
                    " over " + std::to_string(counts.windowSeconds) + "s",
                LogLevel::info, 1, latch->ctx());
  const AddKeystroke record{dependencies().token->value(), formatUpload(now), counts.keyCount,
                            counts.pasteCount, counts.windowSeconds < 1 ? 1 : counts.windowSeconds};
  sendSensorData(Endpoint::addKeystroke(record), latch);
}

}  // namespace qv
