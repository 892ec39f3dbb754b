#pragma once

#include <memory>
#include <string>

#include "core/LoggerUtil.h"
#include "core/api/ExamInformationResponse.h"
#include "core/http/ClientError.h"
#include "runtime/Result.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"

namespace qv {

class LoggerUtil;
class NotificationCenter;
class OutboxSink;

// Keeps the exam's times in step with the backend. At random spacing inside the heartbeat range it asks
// for the exam information, and on every tick while the exam context waits for a confirmation. Every
// answer with an exam updates and confirms the exam context and sets the outbox's two switches; a change
// of the times posts "ExamTimeDidChange" and then "ExamWindowDidChange".
class ExamExtensionSensor : public BaseSensor {
 public:
  // `logger` required. `center` required. `outbox`:
  // whose switches the answers set; required.
  ExamExtensionSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                      SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                      NotificationCenter* center, std::shared_ptr<OutboxSink> outbox);

  ANSI logColor() const override { return ANSI::gray; }
  std::string logIcon() const override { return "\u23F0"; }

  // A real in its shortest form with at least one decimal: 600 gives "600.0", 90.5 gives "90.5".
  static std::string realText(double value);

 protected:
  void run() override;

 private:
  // On the HTTP callback queue.
  void handleAnswer(const Result<ExamInformationResponse, ClientError>& outcome, LogContextId block);
  void evaluate(const ExamContext::Snapshot& current, const ExamContext::Snapshot& updated,
                LogContextId block);
  // On the sensor's queue.
  void answerHandled();

  LoggerUtil& logger_;
  NotificationCenter& center_;
  const std::shared_ptr<OutboxSink> outbox_;

  // Touched only on the sensor's queue.
  Date nextDue_ = Date::distantPast();
  bool inFlight_ = false;
};

}  // namespace qv
