#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/Date.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"

namespace qv {

class MasterClock;

// The tick grid of one sensor: its first tick, then one every interval, on the uptime clock. Each tick
// that the sensor's gate lets through is counted once in the run tally, whether the sensor woke for it,
// slept through it because nothing was due, or had answered it in advance when an event woke it. A tick
// the sensor looked at counts as the sensor decided; any other as the gate would have decided at its
// time. A stopped sensor's grid ends, so a sensor that stopped still shows as not running.
//
// Any thread. Counting runs when the sensor looks, when the grid ends and before each drain of the tally.
class TickLedger : public SensorTally::TickSource {
 public:
  // Whether a tick at `date` would pass the gate; pure: it may not start a hold or write a line.
  using Gate = std::function<bool(const ExamContext::Snapshot&, Date)>;

  TickLedger(std::string label, std::shared_ptr<SensorTally> tally, std::shared_ptr<const MasterClock> clock,
             std::shared_ptr<const ExamContext> exam, Gate gate);

  // A new grid: ticks at `first`, then every `interval` seconds of uptime. Counting starts from it.
  void begin(double first, double interval);
  // No tick after `uptime` counts, until the next begin().
  void end(double uptime);
  // The first tick at or after `uptime` on a grid that has not ended.
  std::optional<double> nextTick(double uptime) const;
  // Counts the ticks up to `uptime`; the latest of them by `looked` when the sensor looked at it itself
  // and it was not counted yet.
  void settle(double uptime, std::optional<bool> looked = std::nullopt);
  void settleTicks() override;

  // Slack for a tick whose time came through other arithmetic (the timer's own sums).
  static constexpr double kTolerance = 1e-6;

 private:
  // The index of the last tick at or before `uptime` (-1: none yet). Under lock_.
  std::int64_t lastIndexLocked(double uptime) const;

  const std::string label_;
  const std::shared_ptr<SensorTally> tally_;
  const std::shared_ptr<const MasterClock> clock_;
  const std::shared_ptr<const ExamContext> exam_;
  const Gate gate_;

  mutable std::mutex lock_;
  bool begun_ = false;             // guarded by lock_
  double first_ = 0;               // guarded by lock_
  double interval_ = 1;            // guarded by lock_
  std::optional<double> endedAt_;  // guarded by lock_
  std::int64_t next_ = 0;          // guarded by lock_: the first tick not counted yet
};

}  // namespace qv
