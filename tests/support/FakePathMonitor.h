#pragma once

#include <memory>
#include <mutex>

#include "platform/PathMonitor.h"

namespace qv::test {

// A path monitor that reports what the test tells it to, on the queue it was started on.
class FakePathMonitor final : public platform::PathMonitor {
 public:
  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

  // Queues one report; nothing when not started or cancelled (also when cancelled before it runs).
  void report(platform::PathStatus status);
  void reportSatisfied(bool satisfied);

  bool started() const;
  bool cancelled() const;

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<SerialQueue> queue;
    Handler handler;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::test
