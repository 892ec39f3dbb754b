#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ScreenCaptureAccess.h"
#include "runtime/Semaphore.h"

namespace qv::test {

// A scriptable screen-capture access. The full question may be held: it then waits (a runtime wait, so
// idle on virtual time) until the test releases it, as a capture framework that does not answer would.
// A stalled display server holds the preflight as well.
class FakeScreenCaptureAccess final : public platform::ScreenCaptureAccess {
 public:
  ~FakeScreenCaptureAccess() override { release(); }

  void setCheck(platform::CaptureCheck check) {
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
  }
  void setPreflight(bool granted) {
    std::lock_guard lock(mutex_);
    preflight_ = granted;
  }
  void setWindowOwner(std::optional<std::string> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }
  // What the display server says of the session; none: the environment alone decides.
  // What the session's environment says (platform::observationLimit); it comes before the server's.
  void setSessionObservationLimit(std::optional<std::string> limit) {
    std::lock_guard lock(mutex_);
    sessionLimit_ = std::move(limit);
  }
  void setServerObservationLimit(std::optional<std::string> limit) {
    std::lock_guard lock(mutex_);
    serverLimit_ = std::move(limit);
  }
  void setAllDisplaysAsleep(bool asleep) {
    std::lock_guard lock(mutex_);
    asleep_ = asleep;
  }
  // Full questions asked from now on wait until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Full questions and preflights asked from now on wait until release().
  void stall() {
    std::lock_guard lock(mutex_);
    held_ = true;
    preflightHeld_ = true;
  }
  // Lets every waiting question answer (with the check set at that moment) and stops holding.
  void release() {
    int waiting = 0;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      preflightHeld_ = false;
      waiting = waiting_;
      waiting_ = 0;
    }
    for (int i = 0; i < waiting; ++i) gate_->signal();
  }

  int checkCount() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  int preflightCount() const {
    std::lock_guard lock(mutex_);
    return preflights_;
  }
  int requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  platform::CaptureCheck checkCapture() override {
    std::shared_ptr<Semaphore> gate;
    {
      std::lock_guard lock(mutex_);
      ++checks_;
      if (held_) {
        ++waiting_;
        gate = gate_;
      }
    }
    if (gate) gate->wait();
    std::lock_guard lock(mutex_);
    return check_;
  }
  bool preflight() override {
    std::shared_ptr<Semaphore> gate;
    {
      std::lock_guard lock(mutex_);
      ++preflights_;
      if (preflightHeld_) {
        ++waiting_;
        gate = gate_;
      }
    }
    if (gate) gate->wait();
    std::lock_guard lock(mutex_);
    return preflight_;
  }
  void requestAccess() override {
    std::lock_guard lock(mutex_);
    ++requests_;
  }
  std::optional<std::string> namedForeignWindowOwner() override {
    std::lock_guard lock(mutex_);
    return owner_;
  }
  bool allDisplaysAsleep() override {
    std::lock_guard lock(mutex_);
    return asleep_;
  }
  std::optional<std::string> observationLimit() override {
    std::lock_guard lock(mutex_);
    return sessionLimit_ ? sessionLimit_ : serverLimit_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  platform::CaptureCheck check_ = platform::CaptureCheck::granted();
  bool preflight_ = true;
  std::optional<std::string> owner_;
  bool asleep_ = false;
  std::optional<std::string> sessionLimit_;
  std::optional<std::string> serverLimit_;
  bool held_ = false;
  bool preflightHeld_ = false;
  int waiting_ = 0;
  int checks_ = 0;
  int preflights_ = 0;
  int requests_ = 0;
  std::shared_ptr<Semaphore> gate_ = std::make_shared<Semaphore>(0);
};

}  // namespace qv::test
