#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/http/CurlRuntime.h"
#include "core/http/Transport.h"

namespace qv {

// The real HTTPS session, on libcurl. Every session's transfers run on its runtime's worker thread;
// each session delivers its outcomes on its own serial callback queue.
// TLS 1.2 at least; peer and host verified against the system's trust store plus `caFile`, both read
// once for the runtime when its first session is made and shared by every connection; every
// option that matters for safety is checked when it is set, and a request whose options libcurl
// refuses fails without being sent. A request's time-out is an idle time-out (a transfer that keeps
// moving goes on), bounded by a total limit of kTotalLimitFactor time-outs. Redirects are followed only
// within the request's own origin (scheme, host and port), at most kMaxRedirects; any other redirect
// is delivered as the 3xx answer it is. An answer's body is limited to kMaxBodyBytes.
class CurlTransport final : public Transport {
 public:
  // Backend answers are small; a larger body fails with URLError::dataLengthExceedsMaximum, the
  // platform's code for an answer longer than allowed.
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
  // Three time-outs: a slow but moving answer (a screenshot upload on a poor network) still finishes,
  // while a peer that trickles bytes for ever is cut off.
  static constexpr double kTotalLimitFactor = 3;
  static constexpr int kMaxRedirects = 5;

  struct Options {
    std::optional<std::filesystem::path> caFile{};  // extra trust anchors
    // Tests only: libcurl's option with this number is treated as refused.
    int refuseOptionForTesting = 0;
    // Tests only: runs on the curl worker as each connection's TLS is set up.
    std::function<void()> duringTlsSetupForTesting{};
  };

  // `runtime` is required.
  static std::shared_ptr<CurlTransport> make(std::shared_ptr<CurlRuntime> runtime, Options options);

  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override;
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

  // Shuts the runtime down (see CurlRuntime::shutdown): every session on it ends.
  bool close(double seconds) override;

  // The URL-loading error code for a libcurl result code and the socket's errno.
  static int urlErrorCode(int curlCode, long osErrno);

 private:
  CurlTransport(std::shared_ptr<CurlRuntime> runtime, Options options);

  const std::shared_ptr<CurlRuntime> runtime_;
  const Options options_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<X509_STORE> trust_;  // null when the anchors could not be loaded
  std::atomic<std::uint64_t> nextTask_{1};
};

}  // namespace qv
