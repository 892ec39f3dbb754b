#include "session/BaseSensor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/LogContextLatch.h"
#include "core/MasterClock.h"
#include "core/api/URLRequest.h"
#include "core/http/HTTPClient.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "session/ExamContext.h"
#include "session/LastActivityLedger.h"
#include "session/SensorTally.h"

namespace qv {

BaseSensor::BaseSensor(Key, std::string label, SensorTiming timing, SensorGate gate,
                       SensorDependencies dependencies, SensorMisc misc)
    : label_(std::move(label)),
      timing_(timing),
      gate_(std::move(gate)),
      dependencies_(std::move(dependencies)),
      misc_(std::move(misc)),
      queue_(SerialQueue::make(label_)),
      ticks_(std::make_shared<TickLedger>(
          label_, dependencies_.tally, dependencies_.clock, dependencies_.exam,
          [gate = gate_, initialDelay = timing_.initialDelay, exam = dependencies_.exam](
              const ExamContext::Snapshot& snapshot, Date at) {
            return letsThrough(gate, initialDelay, snapshot, at,
                               [&] { return exam && exam->wasCollecting(snapshot, at); });
          })) {
  QV_CHECK(dependencies_.token != nullptr, "a sensor needs the session token");
  QV_CHECK(dependencies_.tally != nullptr, "a sensor needs the run tally");
  QV_CHECK(dependencies_.ledger != nullptr, "a sensor needs the last-activity ledger");
  QV_CHECK(dependencies_.settings != nullptr, "a sensor needs the settings");
}

BaseSensor::~BaseSensor() {
  if (timer_) timer_->cancel();
}

std::string BaseSensor::coloredLabel() const {
  return qv::coloredLabel(logColor(), label_);
}

void BaseSensor::beginTicks() {
  dependencies_.tally->registerSensor(label_, coloredLabel(), logIcon());
  dependencies_.tally->watchTicks(ticks_);
  ticks_->begin(uptimeNow() + std::max(0.0, timing_.initialDelay), timing_.interval);
}

std::optional<double> BaseSensor::nextTick(double uptime) const {
  return ticks_->nextTick(uptime);
}

void BaseSensor::start() {
  // The grid begins before the timer does, so that each of the timer's ticks lands on it.
  beginTicks();
  const double leewayMs = std::trunc(timing_.leeway * 1000.0);
  std::weak_ptr<BaseSensor> weak = weak_from_this();
  auto timer =
      RepeatingTimer::start(queue_, timing_.initialDelay, timing_.interval, leewayMs / 1000.0, [weak] {
        if (auto self = weak.lock()) self->check();
      });
  std::lock_guard lock(timerLock_);
  if (timer_) timer_->cancel();
  timer_ = std::move(timer);
  if (!confirmationWatch_ && dependencies_.exam) {
    confirmationWatch_ = std::make_shared<std::function<void()>>([weak] {
      auto self = weak.lock();
      if (!self) return;
      // A wake changes which confirmation counts: the ticks before it are counted as they stood.
      self->ticks_->settleTicks();
      if (self->skipping_.load()) self->tickAgain();
    });
    dependencies_.exam->watchConfirmation(confirmationWatch_);
  }
}

void BaseSensor::stop() {
  std::shared_ptr<RepeatingTimer> timer;
  {
    std::lock_guard lock(timerLock_);
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
  ticks_->end(uptimeNow());
}

void BaseSensor::skipTicksUntil(std::optional<Date> due) {
  std::shared_ptr<RepeatingTimer> timer;
  {
    std::lock_guard lock(timerLock_);
    timer = timer_;
  }
  if (!timer) return;
  const Date now = dependencies_.clock->now();
  skipping_.store(!due || *due > now);
  // The timer counts uptime; the shared clock may have been re-anchored since `due` was taken.
  timer->deferUntil(due ? uptimeNow() + due->timeIntervalSince(now) : HUGE_VAL);
}

void BaseSensor::tickAgain() {
  skipTicksUntil(Date::distantPast());
}

void BaseSensor::onSensorQueue(Task task) {
  queue_->async(std::move(task));
}

void BaseSensor::check() {
  QV_CHECK_ON_QUEUE(*queue_);
  ExamContext& exam = *dependencies_.exam;
  // One read of the stored exam for the whole decision.
  const ExamContext::Snapshot snapshot = exam.snapshot();
  const Date now = dependencies_.clock->now();
  bool collecting = false;
  const bool passes = letsThrough(gate_, timing_.initialDelay, snapshot, now, [&] {
    collecting = exam.isCollecting(snapshot, now);
    return collecting;
  });
  if (collecting) {
    wasCollecting_ = true;
  } else if (!passes) {
    pauseCollecting();
  }
  ticks_->settle(uptimeNow(), passes);
  if (!passes) return;
  runCount_ += 1;
  run();
}

bool BaseSensor::letsThrough(const SensorGate& gate, double initialDelay,
                             const ExamContext::Snapshot& snapshot, Date now,
                             const std::function<bool()>& collecting) {
  const auto& active = gate.activeStates;
  if (std::find(active.begin(), active.end(), snapshot.state(now)) == active.end()) return false;
  // Only sensors that watch the running exam alone wait for the collection rule and hold back after
  // the start; every other gate works at every tick whose state it names.
  if (active != std::vector<ExamContext::State>{ExamContext::State::inProgress}) return true;
  if (!collecting()) return false;
  return !snapshot.start || !(now < *snapshot.start + initialDelay);
}

void BaseSensor::pauseCollecting() {
  QV_CHECK_ON_QUEUE(*queue_);
  if (!wasCollecting_) return;
  wasCollecting_ = false;
  collectionDidPause();
}

void BaseSensor::registerLastActivity(std::string_view key, Date date) {
  dependencies_.tally->recordChange(std::string(key));
  dependencies_.ledger->record(std::string(key), date.seconds);
}

std::function<void()> BaseSensor::uploadEnded(const LogContextLatch::Hold& latch, std::optional<Date> when) {
  // Shared because the completion must be copyable; the hold still ends once, right after the ledger.
  auto upload = std::make_shared<LogContextLatch::Hold>(latch.acquire());
  return [self = shared_from_this(), upload, when] {
    self->registerLastActivity(self->label_, when ? *when : self->dependencies_.clock->now());
    upload->reset();
  };
}

ExamWindowVerdict BaseSensor::windowVerdict(const auto& record) const {
  // Without an exam context no window is known yet, and the rule admits every record then.
  if (!dependencies_.exam) return ExamWindowVerdict::admitted;
  return dependencies_.exam->verdict(*dependencies_.token, record);
}

bool BaseSensor::sendSensorData(const Requestable& record, const LogContextLatch::Hold& latch,
                                std::optional<Date> when) {
  if (!URLRequest::address(*dependencies_.settings, record)) return false;
  dependencies_.http->sendSensorData(record, windowVerdict(record),
                                     latch ? std::optional(latch->ctx()) : std::nullopt,
                                     uploadEnded(latch, when));
  return true;
}

void BaseSensor::sendSensorData(const URLRequest& request, const LogContextLatch::Hold& latch) {
  dependencies_.http->sendSensorData(request, windowVerdict(request),
                                     latch ? std::optional(latch->ctx()) : std::nullopt,
                                     uploadEnded(latch, std::nullopt));
}

}  // namespace qv
