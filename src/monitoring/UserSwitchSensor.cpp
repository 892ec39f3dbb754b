#include "monitoring/UserSwitchSensor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/Formats.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/http/HTTPClient.h"
#include "runtime/Fatal.h"
#include "session/ExamContext.h"

namespace qv {

namespace {

constexpr int kAwayType = 3;
constexpr int kBackType = 4;

}  // namespace

UserSwitchSensor::UserSwitchSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                                   SensorDependencies dependencies, SensorMisc misc,
                                   platform::SessionEventsFactory events,
                                   std::shared_ptr<SerialQueue> deliveryQueue, LoggerUtil* logger)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      makeEvents_(std::move(events)),
      deliveryQueue_(std::move(deliveryQueue)),
      logger_(QV_REQUIRED(logger, "no log given")) {
  QV_CHECK(makeEvents_ != nullptr, "the user-switch sensor needs its session events");
  QV_CHECK(deliveryQueue_ != nullptr, "the user-switch sensor needs its delivery queue");
}

UserSwitchSensor::~UserSwitchSensor() {
  if (events_) events_->cancel();
}

void UserSwitchSensor::start() {
  BaseSensor::start();
  std::lock_guard lock(eventsLock_);
  if (events_) return;
  events_ = makeEvents_();
  std::weak_ptr<BaseSensor> weak = weak_from_this();
  events_->start(deliveryQueue_, [weak](platform::SessionEvent event) {
    if (auto self = weak.lock()) static_cast<UserSwitchSensor&>(*self).handle(event);
  });
  logger_.write("Overvågning af brugerskift startet", LogLevel::info, 0);
}

void UserSwitchSensor::stop() {
  std::shared_ptr<platform::SessionEvents> events;
  {
    std::lock_guard lock(eventsLock_);
    events = std::move(events_);
  }
  // Outside the lock: cancel() waits for a handler that is running now.
  if (events) events->cancel();
  BaseSensor::stop();
}

void UserSwitchSensor::handle(platform::SessionEvent event) {
  QV_CHECK_ON_QUEUE(*deliveryQueue_);
  using platform::SessionEvent;
  switch (event) {
    case SessionEvent::resignedActive:
      userSwitchedAway();
      break;
    case SessionEvent::becameActive:
      userSwitchedBack();
      break;
    case SessionEvent::willSleep:
      logger_.write("Mac'en går i dvale", LogLevel::info, 0);
      break;
    case SessionEvent::screenLocked:
      logger_.write("Skærmen er låst", LogLevel::info, 0);
      break;
    case SessionEvent::screenUnlocked:
      logger_.write("Skærmen er låst op", LogLevel::info, 0);
      break;
    case SessionEvent::didWake:
    case SessionEvent::willPowerOff:
    case SessionEvent::powerOffCancelled:
      break;  // the exam context and the quit handling follow these
  }
}

void UserSwitchSensor::userSwitchedAway() {
  QV_CHECK_ON_QUEUE(*deliveryQueue_);
  const Date now = dependencies().clock->now();
  switchedAwayAt_ = now;
  logger_.write("Brugerskift: eleven har skiftet til en anden Mac-bruger", LogLevel::warning, 0);
  send(kAwayType, "Mac-brugerskift registreret \u2013 monitorering afbrudt kl. " + clockTime(now), now);
}

void UserSwitchSensor::userSwitchedBack() {
  QV_CHECK_ON_QUEUE(*deliveryQueue_);
  const Date now = dependencies().clock->now();
  std::string message =
      "Tilbage på overvåget Mac-bruger \u2013 monitorering genoptaget kl. " + clockTime(now);
  if (switchedAwayAt_) {
    message += " (afbrudt kl. " + clockTime(*switchedAwayAt_) + ", væk i " +
               duration(now.timeIntervalSince(*switchedAwayAt_)) + ")";
  }
  switchedAwayAt_.reset();
  logger_.write("Brugerskift: eleven er tilbage på den overvågede Mac-bruger", LogLevel::info, 0);
  send(kBackType, std::move(message), now);
}

void UserSwitchSensor::send(int type, std::string message, Date at) {
  QV_CHECK_ON_QUEUE(*deliveryQueue_);
  if (!dependencies().exam->isCollecting(at)) {
    logger_.write("Brugerskift uden for prøvens tid, sendes ikke", LogLevel::info, 0);
    return;
  }
  AddNotification record{dependencies().token->value(), formatUpload(at), std::move(message), type};
  sendSensorData(Endpoint::addNotification(std::move(record)), {});
}

std::string UserSwitchSensor::clockTime(Date date) {
  // The console time is "HH:mm:ss:SSS" in the same zone, with the fraction cut as here.
  return formatConsoleTime(date).substr(0, 8);
}

std::string UserSwitchSensor::duration(double seconds) {
  // Pinned before the cast; callers pass finite times.
  const double rounded = std::isfinite(seconds) ? std::round(seconds) : 0.0;
  const auto r = static_cast<long long>(std::clamp(rounded, -1e15, 1e15));
  const long long s = r < 0 ? 0 : r;
  if (r < 60) return std::to_string(s) + " sek";
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " sek";
}

}  // namespace qv
