#pragma once

#include "session/BaseSensor.h"

namespace qv {

class LoggerUtil;

// Every interval, drains the run tally and lists in the log the other sensors that reported a change
// or did not run at all since the last check-in. Sends nothing to the backend.
class BrainSensor : public BaseSensor {
 public:
  // It drains the tally of `dependencies`. `logger` required.
  BrainSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
              SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger);

  ANSI logColor() const override { return ANSI::boldCyan; }
  std::string logIcon() const override { return "\U0001F9E0"; }

 protected:
  void run() override;

 private:
  LoggerUtil& logger_;
};

}  // namespace qv
