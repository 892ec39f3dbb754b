#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/SerialQueue.h"

namespace qv::platform {

// A request from outside that the program end.
struct QuitRequest {
  enum class Kind { terminate, interrupt, hangUp };
  Kind kind = Kind::terminate;
  // The signal's name as the system writes it ("SIGTERM").
  std::string name;
  // The process that sent it, when the system tells; its name is empty when unknown.
  std::optional<int> senderPid;
  std::string senderName;
  // The uptime at which the watcher took the request in; none: when it is handled.
  std::optional<double> receivedAt;
};

// Watches for quit requests: one call of the handler per request, in arrival order. While watching, a
// request no longer ends the process on its own; the handler decides.
class QuitRequests {
 public:
  using Handler = std::function<void(const QuitRequest&)>;

  virtual ~QuitRequests() = default;
  // Starts watching; every request is delivered on `queue`. Called at most once.
  virtual void start(std::shared_ptr<SerialQueue> queue, Handler handler) = 0;
  // Stops watching and gives the requests back to the system's default handling. Once it returns, the
  // handler is not called again (a handler running on another thread is waited for). May be called from
  // the handler itself, and more than once.
  virtual void cancel() = 0;
  // As cancel(), at the end of the process: requests from now on are ignored instead, so that a late one
  // (the hang-up that follows a log-out's terminate) cannot cut the exit short.
  virtual void cancelForExit() { cancel(); }
};

}  // namespace qv::platform
