#include "session/LogSensor.h"

#include "core/LoggerUtil.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/http/HTTPClient.h"
#include "core/http/OutboxSink.h"
#include "runtime/Fatal.h"
#include "runtime/Semaphore.h"

namespace qv {

namespace {

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

LogSensor::LogSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                     SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                     std::shared_ptr<OutboxSink> outbox)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      logger_(QV_REQUIRED(logger, "no log given")),
      outbox_(std::move(outbox)) {
  QV_CHECK(outbox_ != nullptr, "LogSensor needs the outbox");
}

void LogSensor::keepLastCharacters(std::string& text, std::size_t count) {
  // Walk back from the end, counting the bytes that start a character; a cut at a byte count would
  // split a multi-byte character, and the broken text would not arrive as it was written.
  std::size_t cut = text.size();
  std::size_t kept = 0;
  while (cut > 0) {
    std::size_t start = cut - 1;
    while (start > 0 && isContinuationByte(text[start])) --start;
    if (kept == count) break;
    ++kept;
    cut = start;
  }
  if (cut > 0) text.erase(0, cut);
}

std::string LogSensor::takeHeldText() {
  auto held = std::make_shared<std::string>();
  auto taken = std::make_shared<Semaphore>(0);
  auto self = std::static_pointer_cast<LogSensor>(shared_from_this());
  onSensorQueue([self, held, taken] {
    held->swap(self->pending_);
    taken->signal();
  });
  taken->wait();
  return std::move(*held);
}

void LogSensor::run() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  if (inFlight_) return;
  const std::string token = dependencies().token->value();
  if (!Token::isValidText(token)) return;

  pending_ += logger_.getAndResetChunk();
  keepLastCharacters(pending_, kMaxPendingCharacters);
  if (pending_.empty()) return;
  if (outbox_->isUploadDisabled()) return;  // kept for a later run

  const auto request = URLRequest::make(*dependencies().settings,
                                        Endpoint::saveSessionLog(SaveSessionLog{token, pending_, true}));
  if (!request) return;
  inFlight_ = true;
  auto self = std::static_pointer_cast<LogSensor>(shared_from_this());
  dependencies().http->send<MessageResponse>(
      *request, std::nullopt, [self, sent = pending_](Result<MessageResponse, ClientError> outcome) mutable {
        self->onSensorQueue([self, sent = std::move(sent), outcome = std::move(outcome)] {
          self->handleAnswer(outcome, sent);
        });
      });
}

void LogSensor::handleAnswer(const Result<MessageResponse, ClientError>& outcome, const std::string& sent) {
  QV_CHECK_ON_QUEUE(sensorQueue());
  inFlight_ = false;
  if (!outcome.ok()) {
    if (!HTTPClient::isRetryable(outcome.error())) pending_.clear();
    return;
  }
  // Whatever the result, the backend has the text.
  if (pending_.starts_with(sent)) {
    pending_.erase(0, sent.size());
  } else {
    pending_.clear();
  }
}

}  // namespace qv
