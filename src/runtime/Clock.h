#pragma once

#include "runtime/Date.h"

namespace qv {

// The three time sources. Every reading of time in the program goes through the current runtime's clock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock (may jump when the user or NTP sets it).
  virtual Date now() const = 0;
  // Monotonic seconds that stop while the machine sleeps (timers and deadlines run on this).
  virtual double uptime() const = 0;
  // Monotonic seconds that keep counting while the machine sleeps.
  virtual double continuous() const = 0;
};

// Shorthands for the current runtime's clock.
Date wallNow();
double uptimeNow();
double continuousNow();

}  // namespace qv
