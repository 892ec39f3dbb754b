#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/Workspace.h"

namespace qv::test {

// A workspace whose front application and application list the test sets. Counts the reads.
class FakeWorkspace final : public platform::Workspace {
 public:
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::vector<platform::RunningApplication> runningApplications() override;

  void setFront(std::optional<platform::RunningApplication> app);
  void setRunning(std::vector<platform::RunningApplication> apps);
  int frontReads() const;

 private:
  mutable std::mutex mutex_;  // guards the three below
  std::optional<platform::RunningApplication> front_;
  std::vector<platform::RunningApplication> running_;
  int frontReads_ = 0;
};

// An application with an identity and a name (none when empty), for tables of cases.
platform::RunningApplication app(std::int64_t pid, std::string bundleID, std::string name = {});

}  // namespace qv::test
