#pragma once

#include <memory>

#include "runtime/SerialQueue.h"

namespace qv {

// The main queue served by the Qt event loop of the GUI thread; install it with setMainQueue().
// Tasks posted from any thread run on the GUI thread in the order they were posted. Once the
// application object is gone, queued and later tasks are dropped unrun (their captures released).
// The loop is not driven by the runtime: tasks here are not counted as the runtime's queued work.
class QtMainQueue final : public SerialQueue {
 public:
  // On the GUI thread, once the application object exists.
  static std::shared_ptr<QtMainQueue> make();
  ~QtMainQueue() override;

  void async(Task task) override;
  // From another thread: waits until the task ran on the GUI thread, or was dropped because the
  // application ended. Aborts when called on the GUI thread.
  void sync(const Task& task) override;
  // True on the GUI thread while the application object exists.
  bool isCurrent() const override;

 private:
  struct State;
  explicit QtMainQueue(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv
