#pragma once

#include <atomic>

#include "platform/ShutdownInhibitor.h"

namespace qv::test {

// A hold that only counts: how often it was taken and given back.
class FakeShutdownInhibitor final : public platform::ShutdownInhibitor {
 public:
  explicit FakeShutdownInhibitor(double maxDelaySeconds = 5) : maxDelay_(maxDelaySeconds) {}
  bool hold() override {
    ++holds;
    held_ = true;
    return true;
  }
  void release() override {
    if (held_.exchange(false)) ++releases;
  }
  bool isHeld() const override { return held_.load(); }
  double maxDelaySeconds() const override { return maxDelay_; }

  std::atomic<int> holds{0};
  std::atomic<int> releases{0};

 private:
  const double maxDelay_;
  std::atomic<bool> held_{false};
};

}  // namespace qv::test
