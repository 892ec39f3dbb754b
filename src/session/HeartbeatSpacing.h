#pragma once

#include "session/SensorMisc.h"

namespace qv {

// The spacing when the tuning values carry no "heartbeatRange".
inline constexpr SecondsRange kDefaultHeartbeatRange{30, 60};

// Seconds until the next heartbeat or exam-information call: uniform in the "heartbeatRange" tuning
// value (else 30 to 60), both ends included, drawn from the runtime's random source.
double drawHeartbeatSpacing(const SensorMisc& misc);

}  // namespace qv
