#pragma once

// Polling for integration tests against real peers, which answer in their own time.
#include <functional>

#include "runtime/Clock.h"
#include "runtime/Semaphore.h"

namespace qv::test {

// Checks `done` every 50 ms until it holds (true) or `seconds` have passed (false). Wide margins: the
// machines running the tests are shared and may be loaded.
inline bool eventually(const std::function<bool()>& done, double seconds = 60) {
  Semaphore never(0);
  const double until = uptimeNow() + seconds;
  while (!done()) {
    if (uptimeNow() > until) return false;
    (void)never.wait(0.05);
  }
  return true;
}

}  // namespace qv::test
