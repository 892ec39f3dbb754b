#pragma once

#include "runtime/Date.h"

namespace qv {

// The exam's time window as the outbox's rule for the records of the current session asks it.
class ExamWindow {
 public:
  virtual ~ExamWindow() = default;
  // False when `timestamp` lies outside the window of the exam the sign-in made known; before that, true.
  virtual bool admits(Date timestamp) const = 0;
};

}  // namespace qv
