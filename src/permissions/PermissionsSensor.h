#pragma once

#include <memory>
#include <optional>
#include <string>

#include "session/BaseSensor.h"
#include "session/KeystrokeGrantSource.h"
#include "session/PermissionsContext.h"

namespace qv {

class LoggerUtil;
class SystemCheck;

// During the exam: keeps the screen-recording and keystroke bits current and reports the whole mask to
// the backend ("api/setOsPermissions") at the first pass and whenever the picture changed. The picture
// last handed over is compared and stored on the sensor's queue, right where the report is handed to
// the client, and a failed report clears it on the same queue, so the next tick reports again. The
// report goes through the ordinary send: never into the outbox.
class PermissionsSensor : public BaseSensor {
 public:
  // `checks` required; `keystrokes` null: counting switched off; `logger` required.
  PermissionsSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                    SensorDependencies dependencies, SensorMisc misc, std::shared_ptr<SystemCheck> checks,
                    std::shared_ptr<KeystrokeGrantSource> keystrokes = nullptr, LoggerUtil* logger = nullptr);

  ANSI logColor() const override { return ANSI::boldMagenta; }
  std::string logIcon() const override { return "\U0001F649"; }

 protected:
  // Starts one pass and returns; passes of successive ticks may overlap.
  void run() override;

 private:
  void report(LogContextLatch::Hold latch);
  void reportFailed();

  const std::shared_ptr<SystemCheck> checks_;
  const std::shared_ptr<KeystrokeGrantSource> keystrokes_;
  LoggerUtil& logger_;
  // On the sensor's queue: the picture last handed to the backend; none before the first report and
  // after a failed one.
  std::optional<PermissionsContext::Snapshot> previousSnapshot_;
};

}  // namespace qv
