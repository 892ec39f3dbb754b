#pragma once

#include <memory>

#include "runtime/SerialQueue.h"

namespace qv {

// A dispatch group: counts outstanding work; notify runs a task on a queue once the count is 0.
class Group {
 public:
  Group();
  ~Group();
  void enter();
  void leave();
  void notify(std::shared_ptr<SerialQueue> queue, Task task);
  void wait();
  // Waits at most `timeoutSeconds` of uptime; true when the group emptied in time.
  bool wait(double timeoutSeconds);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
