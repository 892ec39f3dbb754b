#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SessionEvents.h"
#include "session/BaseSensor.h"

namespace qv {

class LoggerUtil;

// Tells the backend when the student leaves this session for another user's (type 3) and comes back
// (type 4), and logs the screen locks and the machine's sleep. Driven by the session's events, not by
// its timer: run() does nothing, and the gate does not govern the events; whether the exam collects at
// the event's time decides what is sent.
class UserSwitchSensor : public BaseSensor {
 public:
  // `events` makes the session-events watcher; `deliveryQueue` is where every event is handled; both
  // required, as is `logger`.
  UserSwitchSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                   SensorDependencies dependencies, SensorMisc misc, platform::SessionEventsFactory events,
                   std::shared_ptr<SerialQueue> deliveryQueue, LoggerUtil* logger);
  ~UserSwitchSensor() override;

  ANSI logColor() const override { return ANSI::boldYellow; }
  std::string logIcon() const override { return "\U0001F642"; }

  // Arms the timer and, unless it is already watching, starts watching the session.
  void start() override;
  // Stops watching (no event is handled once it returns) and disarms the timer.
  void stop() override;

  // "HH:mm:ss" in Copenhagen time.
  static std::string clockTime(Date date);
  // Seconds rounded (halves away from zero): "<s> sek" below a minute, else "<m> min <s> sek";
  // a negative time gives "0 sek".
  static std::string duration(double seconds);

 protected:
  void run() override {}

 private:
  void handle(platform::SessionEvent event);
  void userSwitchedAway();
  void userSwitchedBack();
  void send(int type, std::string message, Date at);

  const platform::SessionEventsFactory makeEvents_;
  const std::shared_ptr<SerialQueue> deliveryQueue_;
  LoggerUtil& logger_;

  std::mutex eventsLock_;  // guards events_: start() and stop() come from different queues
  std::shared_ptr<platform::SessionEvents> events_;

  // Touched only on deliveryQueue_.
  std::optional<Date> switchedAwayAt_;
};

}  // namespace qv
