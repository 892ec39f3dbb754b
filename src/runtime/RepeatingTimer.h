#pragma once

#include <memory>

#include "runtime/SerialQueue.h"

namespace qv {

// A repeating timer whose ticks run on a serial queue. The first tick comes after `firstDelay`
// seconds, then every `interval` seconds; `leeway` is the slack the system may take (a hint).
// After a stall, missed ticks merge into one. cancel() never waits for a running tick, and no tick
// starts after it returns.
class RepeatingTimer {
 public:
  static std::shared_ptr<RepeatingTimer> start(std::shared_ptr<SerialQueue> queue, double firstDelay,
                                               double interval, double leeway, Task tick);
  ~RepeatingTimer();
  void cancel();
  bool isCancelled() const;

  struct State;

 private:
  explicit RepeatingTimer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv
