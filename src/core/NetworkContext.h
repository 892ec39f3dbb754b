#pragma once

#include <memory>

#include "platform/PathMonitor.h"
#include "runtime/Guarded.h"
#include "runtime/SerialQueue.h"

namespace qv {

class LoggerUtil;
class NotificationCenter;

// Whether the machine is online, from the platform's path monitor: false until the first report, then
// true exactly when the last report's path was satisfied. Every report writes a log line and posts
// notification::networkAvailabilityDidChange with the context (a std::shared_ptr<NetworkContext>) as
// the object, also when nothing changed.
class NetworkContext : public std::enable_shared_from_this<NetworkContext> {
 public:
  // Starts `monitor` on `queue`. `logger` required; `center` required.
  static std::shared_ptr<NetworkContext> make(std::shared_ptr<SerialQueue> queue,
                                              std::shared_ptr<platform::PathMonitor> monitor,
                                              LoggerUtil* logger, NotificationCenter* center);
  // Cancels the monitor.
  ~NetworkContext();

  NetworkContext(const NetworkContext&) = delete;
  NetworkContext& operator=(const NetworkContext&) = delete;

  // Safe from any thread.
  bool isOnline() const;

 private:
  NetworkContext(std::shared_ptr<platform::PathMonitor> monitor, LoggerUtil* logger,
                 NotificationCenter* center);
  void handle(const platform::PathStatus& status);

  const std::shared_ptr<platform::PathMonitor> monitor_;
  LoggerUtil* const logger_;
  NotificationCenter* const center_;
  // Written before the notification is posted, so an observer reads the value of its report.
  Guarded<bool> isOnline_{false};
};

}  // namespace qv
