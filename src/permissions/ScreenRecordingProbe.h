#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class LoggerUtil;
namespace platform {
class ScreenCaptureAccess;
class ScreenLockState;
}  // namespace platform

// Whether the system lets this process record the screen: granted (true), denied (false) or unknown
// (none: no usable answer now, the caller keeps what it knew). Every call asks again; the probe keeps
// only what it has written to the log and whether the full capture question has once failed to answer
// within kCaptureTimeLimit, after which the quick preflight answers for the rest of its life. While the
// screen is locked or the screen saver runs it does not ask at all. Every question to the display server
// is bounded by kCaptureTimeLimit (the preflight too: on X11 it is the same round trip); while one hangs
// past its limit, further calls answer unknown without asking.
class ScreenRecordingProbe {
 public:
  using Completion = std::function<void(std::optional<bool>)>;

  struct Dependencies {
    std::shared_ptr<platform::ScreenCaptureAccess> access;  // required
    std::shared_ptr<platform::ScreenLockState> lock;        // required
    LoggerUtil* logger = nullptr;                           // required
    std::string systemVersion;                              // empty: the running kernel's release
  };

  static constexpr double kCaptureTimeLimit = 4;

  explicit ScreenRecordingProbe(Dependencies dependencies);

  // Returns at once. `done` runs exactly once, within 2 × kCaptureTimeLimit, on a queue of the probe
  // (never on the calling thread); several calls may overlap, each with its own timed question.
  void isAllowed(Completion done);
  bool isScreenLockedOrSaverRunning() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv
