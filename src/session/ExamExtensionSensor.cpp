#include "session/ExamExtensionSensor.h"

#include <charconv>
#include <string_view>

#include "core/Formats.h"
#include "core/LogContextLatch.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/http/HTTPClient.h"
#include "core/http/OutboxSink.h"
#include "runtime/Fatal.h"
#include "runtime/NotificationCenter.h"
#include "session/ExamExtensionSnapshot.h"
#include "session/HeartbeatSpacing.h"

namespace qv {

ExamExtensionSensor::ExamExtensionSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                                         SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                                         NotificationCenter* center, std::shared_ptr<OutboxSink> outbox)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      logger_(QV_REQUIRED(logger, "no log given")),
      center_(QV_REQUIRED(center, "no notification centre given")),
      outbox_(std::move(outbox)) {
  QV_CHECK(outbox_ != nullptr, "ExamExtensionSensor needs the outbox");
}

std::string ExamExtensionSensor::realText(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";  // not for exponents, inf or nan
  return text;
}

void ExamExtensionSensor::run() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  ExamContext& exam = *dependencies().exam;
  const Date now = dependencies().clock->now();
  if (inFlight_) return;
  const std::string token = dependencies().token->value();
  if (!Token::isValidText(token)) return;
  // After the end only a pending post-wake confirmation may still bring the exam back.
  if (exam.snapshot().state(now) == ExamContext::State::ended && !exam.isAwaitingPostWakeConfirmation())
    return;
  if (!exam.isWaitingForConfirmation() && now < nextDue_) {
    skipTicksUntil(nextDue_);
    // A confirmation awaited since the question above must not wait for the due time.
    if (exam.isWaitingForConfirmation()) tickAgain();
    return;
  }

  inFlight_ = true;
  nextDue_ = now + drawHeartbeatSpacing(misc());
  auto latch = LogContextLatch::open(logger_.start(coloredLabel(), logIcon()), logger_);
  const auto request = URLRequest::make(
      *dependencies().settings, Endpoint::getExamInformation(GetExamInformation{token, formatUpload(now)}));
  if (!request) {
    inFlight_ = false;
    return;
  }
  skipTicksUntil(std::nullopt);  // until the answer is handled
  auto upload = std::make_shared<LogContextLatch::Hold>(latch.acquire());
  auto self = std::static_pointer_cast<ExamExtensionSensor>(shared_from_this());
  dependencies().http->send<ExamInformationResponse>(
      *request, latch->ctx(), [self, upload](Result<ExamInformationResponse, ClientError> outcome) {
        self->handleAnswer(outcome, (*upload)->ctx());
        upload->reset();
        self->onSensorQueue([self] { self->answerHandled(); });
      });
}

void ExamExtensionSensor::handleAnswer(const Result<ExamInformationResponse, ClientError>& outcome,
                                       LogContextId block) {
  if (!outcome.ok()) return;  // the HTTP client has logged it
  const ExamInformationResponse& answer = outcome.value();
  if (answer.result != 0 || !answer.exam) {
    logger_.write("GetExamInformation: Result " + std::to_string(answer.result) +
                      ", ingen prøve i svaret; tiderne er uændrede",
                  LogLevel::warning, 1, block);
    return;
  }

  const auto& outbox = outbox_;
  outbox->setOfflineFilesDisabled(answer.disableOfflineFiles);
  if (answer.disableClientUpload != outbox->isUploadDisabled()) {
    logger_.write(
        std::string("DisableClientUpload ændret til ") + (answer.disableClientUpload ? "true" : "false"),
        LogLevel::info, 1, block);
  }
  outbox->setUploadDisabled(answer.disableClientUpload);

  ExamContext& exam = *dependencies().exam;
  const ExamContext::Snapshot current = exam.snapshot();
  const ExamContext::Snapshot updated = exam.update(*answer.exam, answer.student);
  // Every answer with an exam confirms its times, changed or not.
  exam.markVerified();
  if (current == updated) return;
  evaluate(current, updated, block);
  center_.post(std::string(notification::examWindowDidChange));
}

void ExamExtensionSensor::evaluate(const ExamContext::Snapshot& current, const ExamContext::Snapshot& updated,
                                   LogContextId block) {
  using Type = ExamContext::ExtensionType;
  Type kind = Type::none;
  if (current.start != updated.start || current.originalEnd != updated.originalEnd ||
      current.examExtensionSeconds != updated.examExtensionSeconds) {
    kind = Type::exam;
    logger_.write("exam was extended: " + realText(updated.examExtensionSeconds) + " seconds", LogLevel::info,
                  1, block);
  } else if (current.studentExtensionSeconds != updated.studentExtensionSeconds) {
    kind = Type::student;
    logger_.write("student was assigned " + realText(updated.studentExtensionSeconds) + " more seconds",
                  LogLevel::info, 1, block);
  } else {
    logger_.write("no change to exam", LogLevel::info, 1, block);
    return;
  }
  center_.post(std::string(notification::examTimeDidChange), ExamExtensionSnapshot{kind, current, updated});
}

void ExamExtensionSensor::answerHandled() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  inFlight_ = false;
  tickAgain();  // the next tick decides when the next question is due
}

}  // namespace qv
