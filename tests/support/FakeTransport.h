#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/Transport.h"

namespace qv::test {

// A scriptable HTTP session: records every request and answers each with the next queued outcome
// (200 with {"result":0} when none is queued), on its own callback queue. A queued outcome may be held
// until a time of the current runtime's uptime, or held for ever. Like the real session, every
// completion runs exactly once: a request still held when it is cancelled or when the fake goes
// completes with URLError::cancelled.
class FakeTransport final : public Transport {
 public:
  FakeTransport();
  ~FakeTransport() override;

  static TransportResult answer(int status, std::optional<std::string> body);
  static TransportResult noHttpAnswer(std::optional<std::string> body);
  static TransportResult failure(int urlErrorCode);

  // The next request is answered with `outcome` at once.
  void enqueue(TransportResult outcome);
  // The next request is answered with `outcome` once the runtime's uptime reaches `uptime`.
  void enqueueAt(double uptime, TransportResult outcome);
  // The next request is never answered; it completes only as cancelled.
  void enqueueUnanswered();
  // The next request whose address holds `urlPart` is answered with `outcome` at once, ahead of the
  // queue above (which that request leaves as it is).
  void enqueueFor(std::string urlPart, TransportResult outcome);
  // Completes every request still held as cancelled.
  void cancelAll();
  // Requests started and not yet answered.
  std::size_t heldCount() const;

  std::vector<URLRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until every completion handed to the callback queue so far has run.
  void drain();

  std::shared_ptr<DataTask> start(const URLRequest& request, Completion completion) override;
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }
  // As the real session at the end of the process: every held request completes as cancelled.
  bool close(double seconds) override {
    cancelAll();
    return queue_->drain(seconds);
  }

 private:
  struct Script {
    TransportResult outcome;
    std::optional<double> at;  // held until this uptime
    bool never = false;
  };
  struct Held;

  std::shared_ptr<SerialQueue> queue_;
  mutable std::mutex mutex_;  // guards the four below
  std::deque<Script> outcomes_;
  std::deque<std::pair<std::string, TransportResult>> addressed_;
  std::vector<URLRequest> requests_;
  std::uint64_t nextTask_ = 1;
  // Shared with the runtime events that release held answers, which may fire after the fake is gone.
  std::shared_ptr<Held> held_;
};

}  // namespace qv::test
