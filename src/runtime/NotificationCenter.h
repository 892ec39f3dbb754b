#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/SerialQueue.h"

namespace qv {

struct Notification {
  std::string name;
  std::any object;  // empty when the notification carries none
  std::map<std::string, std::string> userInfo;
};

// In-process notifications. An observer without a queue is called synchronously on the posting
// thread; an observer with a queue is called asynchronously on it, so a post never blocks on another
// queue. Observers are called outside the centre's lock, so they may post or add observers.
class NotificationCenter {
 public:
  using ObserverId = std::uint64_t;
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();

  ObserverId addObserver(std::string name, std::shared_ptr<SerialQueue> queue, Handler handler);
  void removeObserver(ObserverId id);
  void post(Notification notification);
  void post(std::string name, std::any object = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
