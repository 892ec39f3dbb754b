#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/SessionEvents.h"

namespace qv::test {

// Session events that the test posts, delivered on the queue the watcher was started on. Unlike the
// real watcher, one fake may be started again after cancel(), so that a test can hand the same fake
// to every start of a sensor (factory()).
class FakeSessionEvents final : public platform::SessionEvents,
                                public std::enable_shared_from_this<FakeSessionEvents> {
 public:
  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;

  // Queues one event; nothing when not watching (also when cancelled before it runs).
  void post(platform::SessionEvent event);

  // A factory that hands out this fake.
  platform::SessionEventsFactory factory();

  bool watching() const;
  int startCount() const;
  int cancelCount() const;

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<SerialQueue> queue;
    Handler handler;
    std::uint64_t generation = 0;  // a start or cancel makes events queued before it stale
    int starts = 0;
    int cancels = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::test
