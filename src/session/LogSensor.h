#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/api/MessageResponse.h"
#include "core/http/ClientError.h"
#include "runtime/Result.h"
#include "session/BaseSensor.h"

namespace qv {

class LoggerUtil;
class OutboxSink;

// Uploads the client's own log during the session: each run takes what the log wrote since the last
// hand-over, adds it to the text still to be sent and appends the whole of it to the session's log on
// the server. Text whose send failed in a retryable way is sent again with the next run's text; text
// whose send failed otherwise is dropped. Writes no log lines of its own.
class LogSensor : public BaseSensor {
 public:
  // The most log text one upload carries, in characters.
  static constexpr std::size_t kMaxPendingCharacters = 5'000'000;

  // `logger` (required): the log whose scratch text is uploaded. `outbox`: whose
  // upload switch is obeyed; required.
  LogSensor(Key key, std::string label, SensorTiming timing, SensorGate gate, SensorDependencies dependencies,
            SensorMisc misc, LoggerUtil* logger, std::shared_ptr<OutboxSink> outbox);

  ANSI logColor() const override { return ANSI::boldCyan; }
  std::string logIcon() const override { return "\U0001FAB5"; }

  // Keeps the last `count` characters of `text` (UTF-8); the cut never falls inside a character.
  static void keepLastCharacters(std::string& text, std::size_t count);

  // Hands over the text still held for a later upload and forgets it, so that the last log of the
  // shutdown can carry it. Waits for the sensor's queue; not from that queue.
  std::string takeHeldText();

 protected:
  void run() override;

 private:
  // On the sensor's queue.
  void handleAnswer(const Result<MessageResponse, ClientError>& outcome, const std::string& sent);

  LoggerUtil& logger_;
  const std::shared_ptr<OutboxSink> outbox_;

  // Touched only on the sensor's queue.
  std::string pending_;
  bool inFlight_ = false;
};

}  // namespace qv
