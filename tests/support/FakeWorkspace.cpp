#include "support/FakeWorkspace.h"

#include <utility>

namespace qv::test {

std::optional<platform::RunningApplication> FakeWorkspace::frontmostApplication() {
  std::lock_guard lock(mutex_);
  ++frontReads_;
  return front_;
}

std::vector<platform::RunningApplication> FakeWorkspace::runningApplications() {
  std::lock_guard lock(mutex_);
  return running_;
}

void FakeWorkspace::setFront(std::optional<platform::RunningApplication> app) {
  {
    std::lock_guard lock(mutex_);
    front_ = std::move(app);
  }
  watch_.tell();
}

void FakeWorkspace::touchFront() {
  watch_.tell();
}

bool FakeWorkspace::watchFront(std::shared_ptr<SerialQueue> queue, std::function<void()> changed) {
  if (!watchable_) return false;
  watch_.set(std::move(queue), std::move(changed));
  return true;
}

void FakeWorkspace::unwatchFront() {
  watch_.reset();
}

bool FakeWorkspace::watched() const {
  return watch_.active();
}

void FakeWorkspace::setRunning(std::vector<platform::RunningApplication> apps) {
  std::lock_guard lock(mutex_);
  running_ = std::move(apps);
}

int FakeWorkspace::frontReads() const {
  std::lock_guard lock(mutex_);
  return frontReads_;
}

platform::RunningApplication app(std::int64_t pid, std::string bundleID, std::string name) {
  platform::RunningApplication out;
  out.pid = pid;
  if (!bundleID.empty()) out.bundleID = std::move(bundleID);
  if (!name.empty()) out.name = std::move(name);
  return out;
}

}  // namespace qv::test
