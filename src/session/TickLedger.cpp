#include "session/TickLedger.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/MasterClock.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"

namespace qv {

TickLedger::TickLedger(std::string label, std::shared_ptr<SensorTally> tally,
                       std::shared_ptr<const MasterClock> clock, std::shared_ptr<const ExamContext> exam,
                       Gate gate)
    : label_(std::move(label)),
      tally_(std::move(tally)),
      clock_(std::move(clock)),
      exam_(std::move(exam)),
      gate_(std::move(gate)) {
  QV_CHECK(tally_ != nullptr && gate_ != nullptr, "a tick ledger needs its tally and its gate");
}

void TickLedger::begin(double first, double interval) {
  std::lock_guard guard(lock_);
  begun_ = true;
  first_ = first;
  interval_ = interval > 0 ? interval : 1;
  endedAt_.reset();
  next_ = 0;
}

void TickLedger::end(double uptime) {
  settle(uptime);
  std::lock_guard guard(lock_);
  if (begun_ && !endedAt_) endedAt_ = uptime;
}

std::int64_t TickLedger::lastIndexLocked(double uptime) const {
  if (endedAt_) uptime = std::min(uptime, *endedAt_);
  const double ticks = std::floor((uptime - first_) / interval_ + kTolerance);
  return ticks < 0 ? -1 : static_cast<std::int64_t>(ticks);
}

std::optional<double> TickLedger::nextTick(double uptime) const {
  std::lock_guard guard(lock_);
  if (!begun_ || endedAt_) return std::nullopt;
  const double index = std::max(0.0, std::ceil((uptime - first_) / interval_ - kTolerance));
  return first_ + index * interval_;
}

void TickLedger::settle(double uptime, std::optional<bool> looked) {
  std::int64_t from = 0;
  std::int64_t last = -1;
  double first = 0;
  double interval = 1;
  {
    std::lock_guard guard(lock_);
    if (!begun_) return;
    from = next_;
    last = lastIndexLocked(uptime);
    if (last < from) return;
    next_ = last + 1;
    first = first_;
    interval = interval_;
  }
  std::int64_t passed = 0;
  std::int64_t unlooked = last;
  if (looked) {
    passed += *looked ? 1 : 0;
    unlooked -= 1;
  }
  if (unlooked >= from) {
    // One reading of the exam and of the two clocks for all of them.
    const ExamContext::Snapshot snapshot = exam_ ? exam_->snapshot() : ExamContext::Snapshot{};
    const Date now = clock_->now();
    const double upNow = uptimeNow();
    for (std::int64_t i = from; i <= unlooked; ++i) {
      const double at = first + static_cast<double>(i) * interval;
      if (gate_(snapshot, now + (at - upNow))) passed += 1;
    }
  }
  tally_->recordRuns(label_, passed);
}

void TickLedger::settleTicks() {
  settle(uptimeNow());
}

}  // namespace qv
