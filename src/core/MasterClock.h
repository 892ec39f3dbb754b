#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/Date.h"

namespace qv {

class DefaultsSuite;
class LoggerUtil;

// The program's "now" for everything that reaches the backend or decides the exam's state: a reference
// date plus the continuous (sleep-inclusive) time elapsed since it was taken, so that a change of the
// machine's clock after start does not move it. Re-anchored to the server's time on a large skew.
// Thread-safe.
class MasterClock {
 public:
  // Anchors at the wall clock now and writes the anchor into `defaults`. `logger` receives the clock's
  // log lines; none for the log's own clock, which is never adjusted.
  explicit MasterClock(std::shared_ptr<DefaultsSuite> defaults, LoggerUtil* logger = nullptr);

  MasterClock(const MasterClock&) = delete;
  MasterClock& operator=(const MasterClock&) = delete;

  Date now() const;

  // Re-anchors to `serverTime` when it differs from now() by more than `threshold` seconds; an
  // implausible server time (outside 2020...2100) is ignored with a warning line.
  void adjustIfSkewed(Date serverTime, double threshold);
  // Re-anchors to `date`.
  void updateFromServer(Date date);

  // The length of one tick: continuous time is counted in nanoseconds.
  static constexpr double kSecondsPerTick = 1e-9;

  // "2024-05-01 10:00:00 +0000": a date in UTC, whole seconds.
  static std::string describe(Date date);

  // Writes the anchor into the defaults.
  void persist();

 private:
  static std::uint64_t ticksNow();

  mutable std::mutex lock_;
  Date refDate_;                // guarded by lock_
  std::uint64_t refTicks_ = 0;  // guarded by lock_
  const std::shared_ptr<DefaultsSuite> defaults_;
  LoggerUtil* const logger_;
};

}  // namespace qv
