#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/Transport.h"

namespace qv::test {

// A scriptable HTTP session: records every request and answers each with the next queued outcome
// (200 with {"result":0} when none is queued), on its own callback queue.
class FakeTransport final : public Transport {
 public:
  FakeTransport();

  static TransportResult answer(int status, std::optional<std::string> body);
  static TransportResult noHttpAnswer(std::optional<std::string> body);
  static TransportResult failure(int urlErrorCode);

  void enqueue(TransportResult outcome);
  std::vector<URLRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until every completion handed to the callback queue so far has run.
  void drain();

  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override;
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

 private:
  std::shared_ptr<SerialQueue> queue_;
  mutable std::mutex mutex_;  // guards the three below
  std::deque<TransportResult> outcomes_;
  std::vector<URLRequest> requests_;
  std::uint64_t nextTask_ = 1;
};

}  // namespace qv::test
