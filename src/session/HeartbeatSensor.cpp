#include "session/HeartbeatSensor.h"

#include <string>

#include "core/LogContextLatch.h"
#include "core/LogSafe.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/http/HTTPClient.h"
#include "runtime/Fatal.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "session/HeartbeatSpacing.h"
#include "session/ShutdownReason.h"

namespace qv {

namespace {

// A server time further off than this re-anchors the shared clock.
constexpr double kSkewThreshold = 5;

bool endsTheExam(std::int64_t result) {
  return result == 2 || result == 4 || result == 5;
}

}  // namespace

HeartbeatSensor::HeartbeatSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                                 SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                                 NotificationCenter* center)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      logger_(QV_REQUIRED(logger, "no log given")),
      center_(QV_REQUIRED(center, "no notification centre given")) {}

void HeartbeatSensor::run() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  if (stopped_ || inFlight_) return;
  if (dependencies().clock->now() < nextDue_) {
    skipTicksUntil(nextDue_);
    return;
  }
  const std::string token = dependencies().token->value();
  if (!Token::isValidText(token)) return;

  auto latch = LogContextLatch::open(logger_.start(coloredLabel(), logIcon()), logger_);
  const auto request = URLRequest::make(*dependencies().settings, Endpoint::heartbeat(token));
  if (!request) {
    return;
  }
  logger_.write("sending heartbeat \U0001F48C", LogLevel::info, 1, latch->ctx());
  inFlight_ = true;
  skipTicksUntil(std::nullopt);  // the answer schedules the next one

  auto upload = std::make_shared<LogContextLatch::Hold>(latch.acquire());
  auto self = std::static_pointer_cast<HeartbeatSensor>(shared_from_this());
  dependencies().http->send<MessageResponse>(*request, latch->ctx(),
                                             [self, upload](Result<MessageResponse, ClientError> outcome) {
                                               self->handleAnswer(outcome, (*upload)->ctx());
                                               upload->reset();
                                             });
}

void HeartbeatSensor::handleAnswer(const Result<MessageResponse, ClientError>& outcome, LogContextId block) {
  MasterClock& clock = *dependencies().clock;
  registerLastActivity(label(), clock.now());
  if (!outcome.ok()) {
    logger_.write("Heartbeat fejlede: " + errorDescription(outcome.error()), LogLevel::warning, 1, block);
  } else {
    const MessageResponse& answer = outcome.value();
    const std::string result = std::to_string(answer.result);
    // The backend's text, on this one line whatever it holds.
    logger_.write("Heartbeat: Result " + result + " " + LogSafe::escaped(answer.message),
                  answer.result < 2 ? LogLevel::info : LogLevel::warning, 1, block);
    if (answer.currentTime) clock.adjustIfSkewed(*answer.currentTime, kSkewThreshold);
    if (endsTheExam(answer.result)) {
      stopped_ = true;
      logger_.write("Heartbeat Result " + result + ": gennemtvinger lukning af klienten", LogLevel::warning,
                    1, block);
      mainQueue()->async([center = &center_, reason = ShutdownReason::heartbeat(answer.result)] {
        center->post(std::string(notification::appShutDown), reason);
      });
    }
  }
  const double spacing = drawHeartbeatSpacing(misc());
  auto self = std::static_pointer_cast<HeartbeatSensor>(shared_from_this());
  onSensorQueue([self, spacing] { self->scheduleNext(spacing); });
}

void HeartbeatSensor::scheduleNext(double spacing) {
  QV_CHECK_ON_QUEUE(sensorQueue());
  nextDue_ = dependencies().clock->now() + spacing;
  inFlight_ = false;
  skipTicksUntil(stopped_ ? std::nullopt : std::optional(nextDue_));
}

}  // namespace qv
