#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "platform/QuitRequests.h"
#include "platform/linux/WatcherDelivery.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::signals {

// SIGTERM, SIGINT and SIGHUP as quit requests. A signal handler of the process writes each signal (with
// its sender) into a pipe that lives for the whole process; a thread of the watcher reads it and hands
// the requests on. Works whatever other threads exist, since no signal mask has to be shared. One watcher
// at a time per process; start() of a second one while the first watches does nothing. cancel() puts the
// earlier handling of the three signals back.
class SignalQuitRequests final : public QuitRequests {
 public:
  SignalQuitRequests();
  ~SignalQuitRequests() override;

  void start(std::shared_ptr<SerialQueue> queue, Handler handler) override;
  void cancel() override;
  void cancelForExit() override;

  using Delivery = WatcherDelivery<QuitRequest, Handler>;

 private:
  void run(int readFd);
  // Stops watching; the three signals then get their earlier handling back, or are ignored.
  void stop(bool ignoreAfter);

  std::shared_ptr<Delivery> delivery_;
  UniqueFd wakeFd_;  // eventfd that wakes the thread for cancel()
  std::thread thread_;
  std::mutex cancelMutex_;  // guards installed_, the thread's join and wakeFd_ after start()
  bool installed_ = false;  // the signal handlers are ours
};

}  // namespace qv::platform::signals
