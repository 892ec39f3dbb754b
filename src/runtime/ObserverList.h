#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qv {

// The observers of one model, called in the order they were added. An observer may add or remove
// observers while it runs: one removed meanwhile is not called, one added meanwhile waits for the next
// notice. Not thread-safe: the model's own queue guards it.
template <class... Args>
class ObserverList {
 public:
  using Id = std::uint64_t;

  Id add(std::function<void(Args...)> observer) {
    const Id id = next_++;
    observers_.emplace(id, std::move(observer));
    return id;
  }

  void remove(Id id) { observers_.erase(id); }

  // The list must outlive the calls: an observer may not destroy the model that holds it.
  void notify(const Args&... args) {
    std::vector<Id> ids;
    ids.reserve(observers_.size());
    for (const auto& entry : observers_) ids.push_back(entry.first);
    for (const Id id : ids) {
      const auto it = observers_.find(id);
      if (it == observers_.end()) continue;
      // A copy: the observer may remove itself while it runs.
      const auto observer = it->second;
      observer(args...);
    }
  }

 private:
  std::map<Id, std::function<void(Args...)>> observers_;
  Id next_ = 1;
};

}  // namespace qv
