#pragma once

#include <atomic>
#include <memory>

#include "core/LoggerUtil.h"
#include "core/api/MessageResponse.h"
#include "core/http/ClientError.h"
#include "runtime/Result.h"
#include "session/BaseSensor.h"

namespace qv {

class LoggerUtil;
class NotificationCenter;

// Tells the backend that the client is alive while the exam waits or runs: at random spacing inside the
// heartbeat range it sends the session token. The answer's server time re-anchors the shared clock, and
// a result of 2, 4 or 5 ends the exam: the sensor stops sending for good and "AppInitiatedShutDown" is
// posted on the main queue with the heartbeat's result as the reason.
class HeartbeatSensor : public BaseSensor {
 public:
  // `logger` required. `center` required.
  HeartbeatSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                  SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                  NotificationCenter* center);

  ANSI logColor() const override { return ANSI::orange; }
  std::string logIcon() const override { return "\U0001F493"; }

 protected:
  void run() override;

 private:
  // On the HTTP callback queue.
  void handleAnswer(const Result<MessageResponse, ClientError>& outcome, LogContextId block);
  // On the sensor's queue.
  void scheduleNext(double spacing);

  LoggerUtil& logger_;
  NotificationCenter& center_;

  // Touched only on the sensor's queue.
  Date nextDue_ = Date::distantPast();
  bool inFlight_ = false;
  // Set by the answer before it hands the next spacing to the queue; never cleared.
  std::atomic<bool> stopped_{false};
};

}  // namespace qv
