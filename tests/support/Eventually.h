#pragma once

// Polling for integration tests against real peers, which answer in their own time.
#include <chrono>
#include <functional>
#include <thread>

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

// The same on the machine's own clock, for tests whose runtime is virtual (its clock does not move by
// itself) but that wait on a real peer: a child process, an X server.
inline bool eventuallyReal(const std::function<bool()>& done, double seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qv::test
