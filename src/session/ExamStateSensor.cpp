#include "session/ExamStateSensor.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/NotificationCenter.h"
#include "session/ExamStateSnapshot.h"
#include "session/SensorTally.h"
#include "session/ShutdownReason.h"

namespace qv {

namespace {

using State = ExamContext::State;

const char* caseName(State state) {
  switch (state) {
    case State::none:
      return "none";
    case State::waiting:
      return "waiting";
    case State::inProgress:
      return "inProgress";
    case State::cancelledByUser:
      return "cancelledByUser";
    case State::ended:
      return "ended";
  }
  return "none";
}

}  // namespace

ExamStateSensor::ExamStateSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                                 SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                                 NotificationCenter* center)
    : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(dependencies), std::move(misc)),
      logger_(QV_REQUIRED(logger, "no log given")),
      center_(QV_REQUIRED(center, "no notification centre given")) {}

void ExamStateSensor::run() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  detectSuspension();
  ExamContext& exam = *dependencies().exam;
  const ExamContext::Snapshot snapshot = exam.snapshot();
  const Date now = dependencies().clock->now();
  const State state = snapshot.state(now);
  if (!mayAnnounce(state, snapshot, now)) return;
  if (state == previousState_) return;

  const LogContextId block = logger_.start(coloredLabel(), logIcon());
  dependencies().tally->recordChange(label());
  evaluate(state, block);
  previousState_ = state;
  logger_.end(block);
}

void ExamStateSensor::detectSuspension() {
  QV_CHECK_ON_QUEUE(sensorQueue());
  const Date wall = wallNow();
  const double uptime = uptimeNow();
  if (lastTickWall_ && lastTickUptime_) {
    // The wall clock shows a sleep that uptime does not; uptime still counts when the wall clock is set back.
    const double gap = std::max(wall.timeIntervalSince(*lastTickWall_), uptime - *lastTickUptime_);
    if (gap >= kSuspensionGap) {
      logger_.write("Klienten har stået stille i " + std::to_string(static_cast<long long>(gap)) +
                        " sek. (dvale eller låg lukket). Prøvetiden skal bekræftes igen",
                    LogLevel::warning);
      dependencies().exam->markWake();
    }
  }
  lastTickWall_ = wall;
  lastTickUptime_ = uptime;
}

bool ExamStateSensor::mayAnnounce(State state, const ExamContext::Snapshot& snapshot, Date now) {
  QV_CHECK_ON_QUEUE(sensorQueue());
  ExamContext& exam = *dependencies().exam;
  // The start waits until collecting may begin; asking is what starts the confirmation hold.
  if (state == State::inProgress && previousState_ != State::inProgress &&
      !exam.isCollecting(snapshot, now)) {
    return false;
  }
  // Shortly after a wake a confirmation may still move the end.
  if (state == State::ended && previousState_ != State::ended && exam.isAwaitingPostWakeConfirmation()) {
    if (isOnline()) return false;
    const auto sinceWake = exam.secondsSinceWake();
    if (!sinceWake || *sinceWake < kOfflineEndDelay) return false;
    logger_.write("Offline efter dvale: prøvetiden kan ikke bekræftes. Prøven afsluttes på de kendte tider",
                  LogLevel::warning);
  }
  return true;
}

void ExamStateSensor::evaluate(State state, LogContextId block) {
  QV_CHECK_ON_QUEUE(sensorQueue());
  const std::string line = std::string("\u2708\uFE0F Exam State is now: ") + caseName(state) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  const ExamStateSnapshot record{state, dependencies().exam->snapshot()};
  const auto announce = [&](std::string message) {
    logger_.write(std::move(message), LogLevel::info, 1, block);
    center_.post(std::string(notification::examStateDidChange), record);
  };
  switch (state) {
    case State::none:
      break;
    case State::waiting:
      announce("\U0001FAB5 login completed");
      break;
    case State::inProgress:
      announce("\u23F0 exam started");
      break;
    case State::cancelledByUser:
      announce("\U0001F47E application shutdown requested");
      break;
    case State::ended:
      announce(std::string(kIcon) + " exam ended");
      // On the main queue, after the state notification's observers have been handed theirs.
      mainQueue()->async([center = &center_] {
        center->post(std::string(notification::appShutDown), ShutdownReason::examEnded());
      });
      break;
  }
}

bool ExamStateSensor::isOnline() const {
  const auto& network = dependencies().network;
  return network && network->isOnline();
}

}  // namespace qv
