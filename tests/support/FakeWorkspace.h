#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Workspace.h"
#include "support/FakeWatch.h"

namespace qv::test {

// A workspace whose front application and application list the test sets. Counts the reads. Made
// `watchable`, it tells a watcher of every setFront() and of touchFront().
class FakeWorkspace final : public platform::Workspace, public std::enable_shared_from_this<FakeWorkspace> {
 public:
  explicit FakeWorkspace(bool watchable = false) : watchable_(watchable) {}

  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::vector<platform::RunningApplication> runningApplications() override;
  bool watchFront(std::shared_ptr<SerialQueue> queue, std::function<void()> changed) override;
  void unwatchFront() override;

  void setFront(std::optional<platform::RunningApplication> app);
  // Tells the watcher without a change (a title that changed, a connection made anew).
  void touchFront();
  bool watched() const;
  void setRunning(std::vector<platform::RunningApplication> apps);
  int frontReads() const;

 private:
  const bool watchable_;
  FakeWatch watch_;
  mutable std::mutex mutex_;  // guards the members below
  std::optional<platform::RunningApplication> front_;
  std::vector<platform::RunningApplication> running_;
  int frontReads_ = 0;
};

// An application with an identity and a name (none when empty), for tables of cases.
platform::RunningApplication app(std::int64_t pid, std::string bundleID, std::string name = {});

}  // namespace qv::test
