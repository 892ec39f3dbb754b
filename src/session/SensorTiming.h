#pragma once

#include <optional>

namespace qv {

// A sensor's timing, in seconds.
struct SensorTiming {
  // From start() to the first tick; for a sensor gated on the running exam alone also the hold-back
  // after the exam's start.
  double initialDelay = 0;
  // Between ticks; a sensor exists only when it is above 0.
  double interval = 0;
  // The screenshot sensor's longest time without a send; not read by the base.
  std::optional<double> maxSilence;
  // The slack the system may add to each tick; used in whole milliseconds.
  double leeway = 1;
};

}  // namespace qv
