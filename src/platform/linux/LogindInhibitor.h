#pragma once

#include <mutex>
#include <string>

#include "platform/ShutdownInhibitor.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::logind {

// A delay inhibitor of systemd-logind for "sleep:shutdown": while it is held, logind waits (up to its
// InhibitDelayMaxSec) after announcing a sleep or power-off before it goes on. The hold is a file
// descriptor that logind hands over; closing it releases the hold. Each hold() opens a short connection
// of its own, with every call bounded in time.
class LogindInhibitor final : public ShutdownInhibitor {
 public:
  struct Options {
    // Empty: the system bus.
    std::string systemBusAddress;
    double callTimeoutSeconds = 3;
  };

  // logind's own default for InhibitDelayMaxSec.
  static constexpr double kDefaultMaxDelaySeconds = 5;

  LogindInhibitor();
  explicit LogindInhibitor(Options options);

  bool hold() override;
  void release() override;
  bool isHeld() const override;
  double maxDelaySeconds() const override;

 private:
  const Options options_;
  mutable std::mutex mutex_;  // guards the two below
  UniqueFd hold_;
  double maxDelaySeconds_ = kDefaultMaxDelaySeconds;
};

}  // namespace qv::platform::logind
