#include "support/FakeTransport.h"

#include <algorithm>
#include <map>

#include "runtime/Runtime.h"

namespace qv::test {

// Requests whose answer is held, by task identifier. Guarded by the fake's mutex while the fake lives;
// an event that fires later finds `open` false and the map empty.
struct FakeTransport::Held {
  struct Entry {
    Completion completion;
    std::shared_ptr<Runtime> runtime;  // where the release event was scheduled, if any
    std::optional<Runtime::EventId> event;
  };
  std::mutex mutex;  // guards the two below; events lock it without the fake
  bool open = true;
  std::map<std::uint64_t, Entry> entries;
};

namespace {

TransportResult cancelled() {
  return TransportResult{URLError{URLError::cancelled, "cancelled"}, std::nullopt, std::nullopt};
}

}  // namespace

FakeTransport::FakeTransport()
    : queue_(SerialQueue::make("fake.http.session")), held_(std::make_shared<Held>()) {}

FakeTransport::~FakeTransport() {
  cancelAll();
  std::lock_guard lock(held_->mutex);
  held_->open = false;
}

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
  outcomes_.push_back(Script{std::move(outcome), std::nullopt, false});
}

void FakeTransport::enqueueAt(double uptime, TransportResult outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(Script{std::move(outcome), uptime, false});
}

void FakeTransport::enqueueUnanswered() {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(Script{cancelled(), std::nullopt, true});
}

void FakeTransport::enqueueFor(std::string urlPart, TransportResult outcome) {
  std::lock_guard lock(mutex_);
  addressed_.emplace_back(std::move(urlPart), std::move(outcome));
}

void FakeTransport::cancelAll() {
  std::map<std::uint64_t, Held::Entry> taken;
  {
    std::lock_guard lock(held_->mutex);
    taken.swap(held_->entries);
  }
  for (auto& [id, entry] : taken) {
    if (entry.event) entry.runtime->cancel(*entry.event);
    queue_->async([completion = std::move(entry.completion)] { completion(cancelled()); });
  }
}

std::size_t FakeTransport::heldCount() const {
  std::lock_guard lock(held_->mutex);
  return held_->entries.size();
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
  Script script{answer(200, std::string(R"({"result":0})")), std::nullopt, false};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    const auto addressed = std::find_if(addressed_.begin(), addressed_.end(), [&](const auto& entry) {
      return request.url.value_or("").find(entry.first) != std::string::npos;
    });
    if (addressed != addressed_.end()) {
      script = Script{std::move(addressed->second), std::nullopt, false};
      addressed_.erase(addressed);
    } else if (!outcomes_.empty()) {
      script = std::move(outcomes_.front());
      outcomes_.pop_front();
    }
    id = nextTask_++;
  }
  if (!script.at && !script.never) {
    queue_->async([completion = std::move(completion), outcome = std::move(script.outcome)]() mutable {
      completion(std::move(outcome));
    });
    return std::make_shared<DataTask>(id);
  }

  auto runtime = script.at ? Runtime::currentShared() : nullptr;
  {
    std::lock_guard lock(held_->mutex);
    held_->entries[id] = Held::Entry{std::move(completion), runtime, std::nullopt};
  }
  if (!script.at) return std::make_shared<DataTask>(id);

  // Fires on a thread of the runtime; whoever takes the entry first (this event, cancelAll or the
  // destructor) completes it.
  std::weak_ptr<Held> weakHeld = held_;
  std::weak_ptr<SerialQueue> weakQueue = queue_;
  const auto event =
      runtime->scheduleAt(*script.at, [weakHeld, weakQueue, id, outcome = std::move(script.outcome)] {
        auto held = weakHeld.lock();
        auto queue = weakQueue.lock();
        if (!held || !queue) return;
        Completion taken;
        {
          std::lock_guard lock(held->mutex);
          auto it = held->entries.find(id);
          if (!held->open || it == held->entries.end()) return;
          taken = std::move(it->second.completion);
          held->entries.erase(it);
        }
        queue->async([taken = std::move(taken), outcome] { taken(outcome); });
      });
  std::lock_guard lock(held_->mutex);
  if (auto it = held_->entries.find(id); it != held_->entries.end()) it->second.event = event;
  return std::make_shared<DataTask>(id);
}

}  // namespace qv::test
