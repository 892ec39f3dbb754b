#include "permissions/RequirementsCache.h"

#include <utility>

#include "runtime/Clock.h"

namespace qv {

RequirementsCache::RequirementsCache(Fetch fetch) : fetch_(std::move(fetch)) {}

std::shared_ptr<RequirementsCache> RequirementsCache::make(Fetch fetch) {
  return std::shared_ptr<RequirementsCache>(new RequirementsCache(std::move(fetch)));
}

void RequirementsCache::current(Answer done) {
  std::optional<Requirement> fresh;
  bool startFetch = false;
  {
    std::lock_guard lock(mutex_);
    if (fetchedAt_ && uptimeNow() - *fetchedAt_ < kReuseSeconds) {
      fresh = value_;
    } else if (inFlight_) {
      joined_.push_back(std::move(done));
      return;
    } else {
      inFlight_ = true;
      starter_ = std::move(done);
      startFetch = true;
    }
  }
  if (!startFetch) {
    if (done) done(std::move(fresh));
    return;
  }
  fetch_(
      [self = shared_from_this()](std::optional<Requirement> result) { self->fetched(std::move(result)); });
}

void RequirementsCache::fetched(std::optional<Requirement> result) {
  Answer starter;
  std::vector<Answer> joined;
  std::optional<Requirement> stored;
  {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    if (result) {
      value_ = result;
      fetchedAt_ = uptimeNow();
    }
    stored = value_;
    starter = std::exchange(starter_, nullptr);
    joined = std::exchange(joined_, {});
  }
  if (starter) starter(std::move(stored));
  for (auto& answer : joined) answer(result);
}

}  // namespace qv
