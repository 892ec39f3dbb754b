#include "permissions/ScreenRecordingProbe.h"

#include <sys/utsname.h>

#include <mutex>
#include <utility>

#include "core/LoggerUtil.h"
#include "platform/ScreenCaptureAccess.h"
#include "platform/ScreenLockState.h"
#include "runtime/Fatal.h"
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
  // Time-outs of the questions fire here; nothing here waits for the display server.
  std::shared_ptr<SerialQueue> timerQueue = SerialQueue::make("dk.quorvantis.screenRecording.timer");

  // Each guarded member is touched only for a single read or write, never across a call out.
  std::mutex stateLock;
  bool captureUnreliable = false;
  std::optional<bool> lastLogged;
  std::optional<std::string> lastLegacySummary;
  int stuckQuestions = 0;  // questions past their time limit that have not returned yet

  explicit State(Dependencies d)
      : access(std::move(d.access)),
        lock(std::move(d.lock)),
        logger(QV_REQUIRED(d.logger, "no log given")),
        systemVersion(d.systemVersion.empty() ? kernelRelease() : std::move(d.systemVersion)) {}

  bool isUnreliable() {
    std::lock_guard guard(stateLock);
    return captureUnreliable;
  }

  // A question that outlived its time limit starts hanging, and stops when it answers after all.
  void questionStuck(bool stuck) {
    std::lock_guard guard(stateLock);
    stuckQuestions += stuck ? 1 : -1;
  }
  bool hasStuckQuestion() {
    std::lock_guard guard(stateLock);
    return stuckQuestions > 0;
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
using Completion = ScreenRecordingProbe::Completion;

// A question's outcome reaches its caller once, from whichever of the answer and the time-out comes
// first; the other is dropped.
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

// Asks `question` of the display server on a queue of its own and hands `then` the answer, or none once
// kCaptureTimeLimit has passed without one. On a stalled server every question can hang, the quick one
// too: the timer queue serves every call of the probe, so it only claims the outcome and hands the rest
// to a queue of the call's own.
template <class T>
void askWithin(const std::shared_ptr<State>& state, std::function<T()> question,
               std::function<void(std::optional<T>)> then) {
  auto finisher = std::make_shared<Finisher>();
  const DelayedTask timeout =
      state->timerQueue->asyncAfter(ScreenRecordingProbe::kCaptureTimeLimit, [state, finisher, then] {
        if (!finisher->claim()) return;
        state->questionStuck(true);
        auto late = SerialQueue::make("dk.quorvantis.screenRecording.late");
        late->async([late, then] { then(std::nullopt); });
      });
  auto worker = SerialQueue::make("dk.quorvantis.screenRecording.question");
  worker->async([worker, state, finisher, timeout, question = std::move(question), then]() mutable {
    T answer = question();
    if (!finisher->claim()) {
      state->questionStuck(false);  // answered at last, after its caller had moved on
      return;
    }
    timeout.cancel();
    then(std::move(answer));
  });
}

void answerFromCapture(State& state, const platform::CaptureCheck& check, const Completion& done) {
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

// The preflight, bounded like the capture question: here the quick answer comes from the same display
// server, which may be the one that stalled. No answer in time is an unknown answer.
void answerFromPreflight(const std::shared_ptr<State>& state, std::string source, Completion done) {
  askWithin<bool>(
      state, [state] { return state->legacyCheck(); },
      [state, source = std::move(source), done = std::move(done)](std::optional<bool> granted) {
        if (granted) state->logIfChanged(*granted, source);
        done(granted);
      });
}

void answerAfterTimeout(const std::shared_ptr<State>& state, Completion done) {
  {
    std::lock_guard guard(state->stateLock);
    state->captureUnreliable = true;
  }
  state->logger.write("Skærmoptagelse: ScreenCaptureKit svarer ikke; bruger CGPreflight fremover",
                      LogLevel::info, 0);
  answerFromPreflight(state, "CGPreflight (ScreenCaptureKit svarede ikke)", std::move(done));
}

}  // namespace

ScreenRecordingProbe::ScreenRecordingProbe(Dependencies dependencies)
    : state_(std::make_shared<State>(std::move(dependencies))) {
  QV_CHECK(state_->access && state_->lock,
           "the screen-recording probe needs the capture access and the lock state");
}

bool ScreenRecordingProbe::isScreenLockedOrSaverRunning() const {
  return state_->lock->isLockedOrSaverRunning();
}

void ScreenRecordingProbe::isAllowed(Completion done) {
  // A queue per call, held by its own task too: a question that hangs holds up only its own call, and
  // the caller never waits for it.
  auto worker = SerialQueue::make("dk.quorvantis.screenRecording.check");
  worker->async([worker, state = state_, done = std::move(done)]() mutable {
    if (const auto limit = state->access->observationLimit()) {
      state->logIfChanged(false, *limit + ": kun X11-programmer kan ses");
      done(false);
      return;
    }
    if (state->lock->isLockedOrSaverRunning()) {
      done(std::nullopt);
      return;
    }
    // An earlier question still hangs on the display server: another would only hang beside it, one
    // more thread per call for as long as the stall lasts.
    if (state->hasStuckQuestion()) {
      done(std::nullopt);
      return;
    }
    if (state->isUnreliable()) {
      answerFromPreflight(state, "CGPreflight", std::move(done));
      return;
    }
    askWithin<platform::CaptureCheck>(
        state, [state] { return state->access->checkCapture(); },
        [state, done = std::move(done)](std::optional<platform::CaptureCheck> check) {
          if (check) {
            answerFromCapture(*state, *check, done);
          } else {
            answerAfterTimeout(state, done);
          }
        });
  });
}

}  // namespace qv
