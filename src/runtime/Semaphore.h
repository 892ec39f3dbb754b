#pragma once

#include <memory>

namespace qv {

// A counting semaphore whose timed wait runs on the runtime's clock (virtual in tests).
class Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  ~Semaphore();
  void signal();
  void wait();
  // Waits at most `timeoutSeconds` of uptime; true when signalled, false on time-out.
  bool wait(double timeoutSeconds);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
