#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/WatcherDelivery.h"
#include "runtime/DelayedTask.h"
#include "runtime/SerialQueue.h"
#include "runtime/UniqueFd.h"

namespace qv::platform {

// Waits on a thread of its own until a descriptor can be read, then calls `readable` once on the caller's
// queue and waits no more until arm() is called again: the caller reads what came, then arms. Nothing
// runs while nothing arrives. The descriptor is duplicated when armed, so the caller may close its own at
// any time (at worst one call more follows). Once close() returns, `readable` is not called again (a call
// running on another thread finishes first).
class ReadableWatch {
 public:
  ReadableWatch(std::shared_ptr<SerialQueue> queue, std::function<void()> readable);
  ~ReadableWatch();
  ReadableWatch(const ReadableWatch&) = delete;
  ReadableWatch& operator=(const ReadableWatch&) = delete;

  // The next wait is on `fd` (replacing an earlier one). Any thread.
  void arm(int fd);
  // Calls `readable` at once (through the queue), for something the caller found without a wait.
  void poke();
  // Calls `readable` after `seconds` of uptime, for a caller that has nothing to wait on (a lost
  // connection); an earlier such call still pending is replaced. Any thread.
  void pokeAfter(double seconds);
  // Any thread, more than once; also from inside `readable`.
  void close();

 private:
  struct Readable {};
  using Delivery = WatcherDelivery<Readable, std::function<void(Readable)>>;

  void run();

  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
  UniqueFd control_;  // eventfd: a new descriptor to wait on, or the end
  std::mutex mutex_;  // guards the three below
  UniqueFd pending_;  // the descriptor of the next wait, handed to the thread
  bool closing_ = false;
  DelayedTask later_;
  std::thread thread_;
};

}  // namespace qv::platform
