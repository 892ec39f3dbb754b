#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/FakeTransport.h"
#include "support/IdleSystemCheck.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv::test {

// Runs `f` on the main queue and hands back its result.
template <class F>
auto onMain(F f) {
  return mainQueue()->syncResult(f);
}

// The lines of a private log that contain `text`.
inline std::vector<std::string> linesWith(PrivateLog& log, const std::string& text) {
  std::stringstream all(log.text());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(all, line)) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// What an asynchronous yes/no/unknown answer delivered, and how often.
template <class T>
struct Collected {
  std::mutex mutex;
  std::vector<T> answers;  // guarded by mutex

  void add(T value) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(value));
  }
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

// A fixture with the process's system checks on a scripted transport and fake displays, a wiped permission
// mask, and 2 GB of free disk whose reads it counts. The test's own destructor lets go of what uses them
// first.
class SystemCheckFixture : public ::testing::Test {
 protected:
  explicit SystemCheckFixture(const std::string& homePrefix) : home_(homePrefix) {
    defaults_ = home_.suite();
    defaults_->wipe();
    permissions_ = std::make_shared<PermissionsContext>(defaults_, center_);
    SystemCheck::Dependencies d = scriptedCheckDependencies(transport_, access_, lock_, log_.get());
    d.freeDiskBytes = [this]() -> std::optional<std::int64_t> {
      ++diskReads_;
      return 2'000'000'000;
    };
    checks_ = SystemCheck::make(std::move(d));
  }
  ~SystemCheckFixture() override {
    access_->release();
    // Abandoned calls end before the log they write to goes.
    transport_->cancelAll();
    transport_->drain();
    rt_->runUntilIdle();
  }

  TempHome home_;
  ScopedVirtualRuntime rt_;
  PrivateLog log_{home_.root() / "log"};
  NotificationCenter center_;
  std::shared_ptr<DefaultsSuite> defaults_;
  std::shared_ptr<PermissionsContext> permissions_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeScreenCaptureAccess> access_ = std::make_shared<FakeScreenCaptureAccess>();
  std::shared_ptr<FakeScreenLockState> lock_ = std::make_shared<FakeScreenLockState>();
  std::atomic<int> diskReads_{0};
  std::shared_ptr<SystemCheck> checks_;
};

}  // namespace qv::test
