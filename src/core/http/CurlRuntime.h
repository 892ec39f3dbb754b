#pragma once

#include <memory>

namespace qv {

class SerialQueue;
class TrustAnchors;
namespace curl {
struct Transfer;
}  // namespace curl

// The libcurl worker thread that every session's transfers run on (multi interface), the callback
// queues of those sessions, and the trust anchors they share. Main makes one for the process; each session
// holds it, so it lives while any session does.
class CurlRuntime {
 public:
  // The longest the end of the process waits for the transfers' completions.
  static constexpr double kShutdownSeconds = 3;

  static std::shared_ptr<CurlRuntime> make();
  // Shuts down as shutdown() does. A worker thread left behind keeps what it uses: that is not freed.
  ~CurlRuntime();
  CurlRuntime(const CurlRuntime&) = delete;
  CurlRuntime& operator=(const CurlRuntime&) = delete;

  // Stops the worker for good: transfers not finished, and any started later, complete with
  // URLError::cancelled. Waits, at most `seconds`, until the worker has ended and every session's queue
  // has run what it was handed; false when that did not happen in time.
  bool shutdown(double seconds = kShutdownSeconds);

 private:
  friend class CurlTransport;
  struct Parts;  // the worker and the sessions' queues
  CurlRuntime();
  // For the sessions: a prepared transfer to run, and a callback queue that the end waits for.
  void add(std::unique_ptr<curl::Transfer> transfer);
  void enroll(const std::shared_ptr<SerialQueue>& queue);
  // The anchors every session of this runtime verifies its peers against; any thread.
  TrustAnchors& trustAnchors();

  std::unique_ptr<Parts> parts_;
};

}  // namespace qv
