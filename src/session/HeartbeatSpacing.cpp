#include "session/HeartbeatSpacing.h"

#include <cmath>
#include <limits>

#include "runtime/Random.h"

namespace qv {

double drawHeartbeatSpacing(const SensorMisc& misc) {
  const SecondsRange range = misc.heartbeatRange.value_or(kDefaultHeartbeatRange);
  // The source draws from a half-open range; one step past the upper end lets the end itself come up.
  const double above = std::nextafter(range.upper, std::numeric_limits<double>::infinity());
  return random().uniform(range.lower, above);
}

}  // namespace qv
