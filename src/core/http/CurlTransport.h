#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/http/Transport.h"

namespace qv {

// The real HTTPS session, on libcurl. Every session's transfers run on the process's one curl worker
// thread (multi interface); each session delivers its outcomes on its own serial callback queue.
// TLS 1.2 at least; peer and host verified against the system's trust store plus `caFile`; redirects
// are not followed; a request's time-out is an idle time-out (a transfer that keeps moving goes on).
class CurlTransport final : public Transport {
 public:
  struct Options {
    std::optional<std::filesystem::path> caFile;  // extra trust anchors
  };

  // Options from the deployment settings.
  static std::shared_ptr<CurlTransport> make();
  static std::shared_ptr<CurlTransport> make(Options options);

  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override;
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

  // The URL-loading error code for a libcurl result code and the socket's errno.
  static int urlErrorCode(int curlCode, long osErrno);

 private:
  explicit CurlTransport(Options options);

  const Options options_;
  const std::shared_ptr<SerialQueue> queue_;
  std::atomic<std::uint64_t> nextTask_{1};
};

}  // namespace qv
