#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/api/URLRequest.h"
#include "core/http/DataTask.h"
#include "core/http/URLError.h"
#include "runtime/SerialQueue.h"

namespace qv {

// How one request ended at the transport: a transport error, or an answer (status and body).
struct TransportResult {
  std::optional<URLError> error;
  std::optional<int> status;        // the HTTP status, when an HTTP answer arrived
  std::optional<std::string> body;  // the body as received (possibly empty)
};

// An HTTPS session: sends requests and delivers every outcome on its own serial callback queue, which
// lives as long as any request of the session runs.
class Transport {
 public:
  using Completion = std::function<void(TransportResult)>;

  virtual ~Transport() = default;
  // Starts the request at once. `completion` runs exactly once, on callbackQueue().
  virtual std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) = 0;
  virtual std::shared_ptr<SerialQueue> callbackQueue() const = 0;
  // At the end of the process: every transfer still open completes as cancelled, and its completion has
  // run, within `seconds`; false when that did not happen in time. Nothing is sent afterwards.
  virtual bool close(double seconds) {
    (void)seconds;
    return true;
  }
};

}  // namespace qv
