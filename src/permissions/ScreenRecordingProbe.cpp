#include "permissions/ScreenRecordingProbe.h"

#include <sys/utsname.h>

#include <mutex>
#include <utility>

#include "core/LoggerUtil.h"
#include "platform/DesktopSession.h"
#include "platform/ScreenCaptureAccess.h"
#include "platform/ScreenLockState.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

std::string kernelRelease() {
  utsname name{};
  return uname(&name) == 0 ? std::string(name.release) : std::string("ukendt");
}

}  // namespace

struct ScreenRecordingProbe::State {
  std::shared_ptr<platform::ScreenCaptureAccess> access;
  std::shared_ptr<platform::ScreenLockState> lock;
  LoggerUtil& logger;
  std::string systemVersion;
  // Time-outs of the capture question fire here, and the fallback answer is worked out here.
  std::shared_ptr<SerialQueue> timerQueue = SerialQueue::make("dk.quorvantis.screenRecording.timer");

  // Each guarded member is touched only for a single read or write, never across a call out.
  std::mutex stateLock;
  bool captureUnreliable = false;
  std::optional<bool> lastLogged;
  std::optional<std::string> lastLegacySummary;

  explicit State(Dependencies d)
      : access(d.access ? std::move(d.access) : platform::screenCaptureAccess()),
        lock(d.lock ? std::move(d.lock) : platform::screenLockState()),
        logger(d.logger ? *d.logger : qv::log()),
        systemVersion(d.systemVersion.empty() ? kernelRelease() : std::move(d.systemVersion)) {}

  bool isUnreliable() {
    std::lock_guard guard(stateLock);
    return captureUnreliable;
  }

  bool legacyCheck() {
    const bool granted = access->preflight();
    const auto owner = access->namedForeignWindowOwner();
    std::string summary = std::string("CGPreflight=") + (granted ? "true" : "false") +
                          ", vinduesnavn fra andre: " + owner.value_or("ingen");
    bool changed = false;
    {
      std::lock_guard guard(stateLock);
      if (lastLegacySummary != summary) {
        lastLegacySummary = summary;
        changed = true;
      }
    }
    if (changed) {
      logger.write("Skærmoptagelse (macOS " + systemVersion + "): " + std::move(summary), LogLevel::info, 0);
    }
    return granted;
  }

  void logIfChanged(bool answer, const std::string& source) {
    {
      std::lock_guard guard(stateLock);
      if (lastLogged == answer) return;
      lastLogged = answer;
    }
    logger.write(std::string("Skærmoptagelse: ") + (answer ? "givet" : "ikke givet") + " (" + source +
                     ", macOS " + systemVersion + ")",
                 LogLevel::info, 0);
  }
};

namespace {

using State = ScreenRecordingProbe::State;

// The capture question's outcome reaches the caller once, from whichever of the answer and the time-out
// comes first; the other is dropped.
class Finisher {
 public:
  bool claim() {
    std::lock_guard guard(mutex_);
    if (finished_) return false;
    finished_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  bool finished_ = false;
};

void answerFromCapture(State& state, const platform::CaptureCheck& check,
                       const ScreenRecordingProbe::Completion& done) {
  using Kind = platform::CaptureCheck::Kind;
  if (check.kind == Kind::failed) {
    state.logger.write("Skærmoptagelse kunne ikke aflæses (" + check.domain + " " +
                           std::to_string(check.code) + "); sidste svar bevares",
                       LogLevel::info, 0);
    done(std::nullopt);
    return;
  }
  const bool granted = check.kind == Kind::granted;
  state.logIfChanged(granted, check.why.empty() ? std::string("ScreenCaptureKit") : check.why);
  done(granted);
}

void answerAfterTimeout(State& state, const ScreenRecordingProbe::Completion& done) {
  {
    std::lock_guard guard(state.stateLock);
    state.captureUnreliable = true;
  }
  state.logger.write("Skærmoptagelse: ScreenCaptureKit svarer ikke; bruger CGPreflight fremover",
                     LogLevel::info, 0);
  const bool granted = state.legacyCheck();
  state.logIfChanged(granted, "CGPreflight (ScreenCaptureKit svarede ikke)");
  done(granted);
}

}  // namespace

ScreenRecordingProbe::ScreenRecordingProbe() : ScreenRecordingProbe(Dependencies()) {}

ScreenRecordingProbe::ScreenRecordingProbe(Dependencies dependencies)
    : state_(std::make_shared<State>(std::move(dependencies))) {}

ScreenRecordingProbe& ScreenRecordingProbe::shared() {
  static auto* probe = new ScreenRecordingProbe();
  return *probe;
}

bool ScreenRecordingProbe::isScreenLockedOrSaverRunning() const {
  return state_->lock->isLockedOrSaverRunning();
}

void ScreenRecordingProbe::isAllowed(Completion done) {
  // A queue per call, held by its own task too: a capture question that hangs holds up only its
  // own call, and the caller never waits for it.
  auto worker = SerialQueue::make("dk.quorvantis.screenRecording.check");
  worker->async([worker, state = state_, done = std::move(done)] {
    if (const auto limit = platform::observationLimit()) {
      state->logIfChanged(false, *limit + ": kun X11-programmer kan ses");
      done(false);
      return;
    }
    if (state->lock->isLockedOrSaverRunning()) {
      done(std::nullopt);
      return;
    }
    if (state->isUnreliable()) {
      const bool granted = state->legacyCheck();
      state->logIfChanged(granted, "CGPreflight");
      done(granted);
      return;
    }
    auto finisher = std::make_shared<Finisher>();
    const DelayedTask timeout = state->timerQueue->asyncAfter(kCaptureTimeLimit, [state, finisher, done] {
      if (finisher->claim()) answerAfterTimeout(*state, done);
    });
    const platform::CaptureCheck check = state->access->checkCapture();
    if (!finisher->claim()) return;  // too late: the fallback has answered
    timeout.cancel();
    answerFromCapture(*state, check, done);
  });
}

}  // namespace qv
