#pragma once

#include <memory>

#include "runtime/SerialQueue.h"

namespace qv {

// A repeating timer whose ticks run on a serial queue. The first tick comes after `firstDelay`
// seconds, then every `interval` seconds. After a stall, missed ticks merge into one. cancel() never
// waits for a running tick, and no tick starts after it returns.
//
// `leeway` is the slack the system may take, so a tick may come anywhere up to that much after its
// deadline. We take none: every tick is queued at its deadline, which is within any leeway. Late firing
// only pays where it lets the machine wake less often; here one event thread serves every timer and the
// kernel's timer slack already merges nearby wake-ups, while a handful of timers of a second or more
// would save almost nothing. Taking the slack would cost a second ordering of events in every runtime
// and make tick times on virtual time depend on unrelated timers.
class RepeatingTimer {
 public:
  static std::shared_ptr<RepeatingTimer> start(std::shared_ptr<SerialQueue> queue, double firstDelay,
                                               double interval, double leeway, Task tick);
  ~RepeatingTimer();
  void cancel();
  bool isCancelled() const;
  // Skips the ticks before `uptime`: the next one comes at the first deadline at or after it (at the
  // next deadline from now when it is past; never, for +infinity, until the next call). The deadlines
  // stay those of the original period, so skipping changes no tick time. A tick already queued still
  // runs. Any thread.
  void deferUntil(double uptime);

  struct State;

 private:
  explicit RepeatingTimer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv
