#pragma once

#include <memory>
#include <string>

#include "outbox/PendingUploader.h"
#include "session/BaseSensor.h"

namespace qv {

class OfflineStore;

// Replays the offline outbox during the session: at each tick, while online and signed in, it starts
// one upload round when the outbox holds anything and no round is running. Writes no log lines of its own.
// Once stopped it starts no round; a round under way sends no further chunk, and what it has not sent goes
// back to the outbox for the shutdown's drain.
class OutboxSensor : public BaseSensor {
 public:
  // `store`: the outbox replayed; `logger` required.
  OutboxSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
               SensorDependencies dependencies, SensorMisc misc, std::shared_ptr<OfflineStore> store,
               LoggerUtil* logger);

  ANSI logColor() const override { return ANSI::boldBlue; }
  std::string logIcon() const override { return "\U0001F4E6"; }

  void start() override;
  void stop() override;

  // The uploader, once the first round was considered; null before.
  std::shared_ptr<PendingUploader> uploader() const;

 protected:
  void run() override;

 private:
  const std::shared_ptr<OfflineStore> store_;
  LoggerUtil* const logger_;
  mutable std::mutex uploaderLock_;            // guards uploader_ and stopped_
  std::shared_ptr<PendingUploader> uploader_;  // made on the sensor's queue; read by tests after it settles
  bool stopped_ = false;
};

}  // namespace qv
