#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "monitoring/KeystrokeCounting.h"
#include "runtime/Semaphore.h"

namespace qv::test {

// A scriptable stand-in for the input-monitoring probe: the helper runs when the test says so (or when
// a start is granted), and the counts are whatever the test adds.
class FakeKeystrokeCounting final : public KeystrokeCounting {
 public:
  // Whether startLiveTap() succeeds.
  void setGranted(bool granted) {
    std::lock_guard lock(mutex_);
    granted_ = granted;
  }
  // The helper ends on its own (its counts stay).
  void helperDies() {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  void addCounts(std::int64_t keys, std::int64_t pastes) {
    std::lock_guard lock(mutex_);
    keys_ += keys;
    pastes_ += pastes;
  }
  // Seconds of the next drain's window.
  void setWindowSeconds(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    windowSeconds_ = seconds;
  }

  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  int verifications() const {
    std::lock_guard lock(mutex_);
    return verifications_;
  }
  int drains() const {
    std::lock_guard lock(mutex_);
    return drains_;
  }

  bool isHelperRunning() const override {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // From now on each start waits (as one waiting for its child would) until releaseStart().
  void holdStarts() {
    std::lock_guard lock(mutex_);
    hold_ = std::make_shared<Semaphore>(0);
  }
  void releaseStart() {
    std::lock_guard lock(mutex_);
    if (hold_) hold_->signal();
  }
  // Starts that have begun (also those still held).
  int startsBegun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }

  bool startLiveTap() override {
    std::shared_ptr<Semaphore> hold;
    {
      std::lock_guard lock(mutex_);
      ++begun_;
      hold = hold_;
    }
    if (hold) hold->wait();
    std::lock_guard lock(mutex_);
    ++starts_;
    if (granted_) running_ = true;
    return running_;
  }
  void stopLiveTap() override {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    ++stops_;
    running_ = false;
  }
  void verifyStillGranted() override {
    std::lock_guard lock(mutex_);
    ++verifications_;
  }
  InputCounts drain() override {
    std::lock_guard lock(mutex_);
    ++drains_;
    InputCounts out{keys_, pastes_, windowSeconds_};
    keys_ = 0;
    pastes_ = 0;
    return out;
  }
  bool hasUnreportedCounts() const override {
    std::lock_guard lock(mutex_);
    return keys_ + pastes_ > 0;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  bool granted_ = true;
  bool running_ = false;
  std::int64_t keys_ = 0;
  std::int64_t pastes_ = 0;
  std::int64_t windowSeconds_ = 15;
  std::shared_ptr<Semaphore> hold_;
  int begun_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  int verifications_ = 0;
  int drains_ = 0;
};

}  // namespace qv::test
