#pragma once

namespace qv::platform {

// Holds off the machine's sleep and power-off for a short while, so that a quit announced by the system
// can put what it must keep on disk before the machine goes down. The system cuts the hold short after
// maxDelaySeconds(); whatever must survive has to be written well inside that.
class ShutdownInhibitor {
 public:
  virtual ~ShutdownInhibitor() = default;
  // Takes the hold when none is held; false when the system refused or cannot be reached.
  virtual bool hold() = 0;
  // Gives the hold back; nothing when none is held.
  virtual void release() = 0;
  virtual bool isHeld() const = 0;
  // How long the system waits for a holder once it announced the power-off, in seconds.
  virtual double maxDelaySeconds() const = 0;
};

}  // namespace qv::platform
