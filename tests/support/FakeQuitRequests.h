#pragma once

#include <memory>
#include <mutex>

#include "platform/QuitRequests.h"

namespace qv::test {

// Quit requests that the test posts, delivered on the queue the watcher was started on.
class FakeQuitRequests final : public platform::QuitRequests {
 public:
  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

  // Queues one request; nothing when not watching (also when cancelled before it runs).
  void post(platform::QuitRequest request);
  bool watching() const;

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
