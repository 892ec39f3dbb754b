#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/api/RequirementResponse.h"

namespace qv {

// Shares the backend's system requirement between the checks: a good answer is reused for kReuseSeconds
// of uptime, and at most one fetch runs at a time. A caller that comes while a fetch runs joins it and
// gets that fetch's own result (none when it failed); the caller that started it gets the stored
// requirement afterwards, which after a failure is the previous one (or none). A failed fetch changes
// nothing, so the next call fetches again at once. Safe from any thread.
class RequirementsCache : public std::enable_shared_from_this<RequirementsCache> {
 public:
  using Requirement = RequirementResponse::Requirement;
  using Answer = std::function<void(std::optional<Requirement>)>;
  // One backend call; calls `done` exactly once, on any thread, with none on any failure.
  using Fetch = std::function<void(Answer done)>;

  static constexpr double kReuseSeconds = 60;

  static std::shared_ptr<RequirementsCache> make(Fetch fetch);
  RequirementsCache(const RequirementsCache&) = delete;
  RequirementsCache& operator=(const RequirementsCache&) = delete;

  // `done` runs once: on the calling thread when the stored requirement is fresh, else where the
  // fetch completes.
  void current(Answer done);

 private:
  explicit RequirementsCache(Fetch fetch);
  void fetched(std::optional<Requirement> result);

  const Fetch fetch_;
  std::mutex mutex_;  // guards everything below
  std::optional<Requirement> value_;
  std::optional<double> fetchedAt_;  // uptime of the last good fetch; none: never
  bool inFlight_ = false;
  Answer starter_;
  std::vector<Answer> joined_;
};

}  // namespace qv
