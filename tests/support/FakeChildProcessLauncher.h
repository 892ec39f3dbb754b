#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ChildProcessLauncher.h"

namespace qv::test {

// A launcher that starts no process: it records every program it is asked for and hands out a child that
// runs until it is told to end, or refuses every launch with a reason the test gives.
class FakeChildProcessLauncher final : public platform::ChildProcessLauncher {
 public:
  class Child final : public platform::ChildProcess {
   public:
    bool isRunning() const override {
      std::lock_guard lock(mutex_);
      return !terminated_;
    }
    void closeInput() override {}
    bool waitForEnd(double) override { return !isRunning(); }
    void terminate() override {
      std::lock_guard lock(mutex_);
      terminated_ = true;
    }
    void detachOutput() override {}

   private:
    mutable std::mutex mutex_;
    bool terminated_ = false;  // guarded by mutex_
  };

  // Every later launch fails with `why`.
  void refuse(std::string why) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(why);
  }

  std::vector<Program> programs() const {
    std::lock_guard lock(mutex_);
    return programs_;
  }

  Result<std::shared_ptr<platform::ChildProcess>, std::string> launch(const Program& program, OnOutput,
                                                                      OnExit) override {
    using R = Result<std::shared_ptr<platform::ChildProcess>, std::string>;
    std::lock_guard lock(mutex_);
    programs_.push_back(program);
    if (refusal_) return R::failure(*refusal_);
    return R::success(std::make_shared<Child>());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;  // guarded by mutex_
  std::vector<Program> programs_;       // guarded by mutex_
};

}  // namespace qv::test
