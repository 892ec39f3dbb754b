#pragma once

#include <vector>

#include "session/ExamContext.h"

namespace qv {

// The exam states in which a sensor works.
struct SensorGate {
  std::vector<ExamContext::State> activeStates;
};

}  // namespace qv
