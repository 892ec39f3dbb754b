#include "support/FakeTransport.h"

namespace qv::test {

FakeTransport::FakeTransport() : queue_(SerialQueue::make("fake.http.session")) {}

TransportResult FakeTransport::answer(int status, std::optional<std::string> body) {
  return TransportResult{std::nullopt, status, std::move(body)};
}

TransportResult FakeTransport::noHttpAnswer(std::optional<std::string> body) {
  return TransportResult{std::nullopt, std::nullopt, std::move(body)};
}

TransportResult FakeTransport::failure(int urlErrorCode) {
  return TransportResult{URLError{urlErrorCode, "fake transport failure"}, std::nullopt, std::nullopt};
}

void FakeTransport::enqueue(TransportResult outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

std::vector<URLRequest> FakeTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeTransport::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeTransport::drain() {
  queue_->sync([] {});
}

std::shared_ptr<DataTask> FakeTransport::start(const URLRequest& request, Completion completion) {
  TransportResult outcome = answer(200, std::string(R"({"result":0})"));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!outcomes_.empty()) {
      outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
    }
    id = nextTask_++;
  }
  queue_->async([completion = std::move(completion), outcome = std::move(outcome)]() mutable {
    completion(std::move(outcome));
  });
  return std::make_shared<DataTask>(id);
}

}  // namespace qv::test
