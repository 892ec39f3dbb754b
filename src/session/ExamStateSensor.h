#pragma once

#include <optional>

#include "core/LoggerUtil.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"

namespace qv {

class LoggerUtil;
class NotificationCenter;

// Watches the exam context once a second. A stand-still of the machine (sleep, closed lid) counts as a
// wake, so the exam's times must be confirmed again. Every change of the exam state becomes a log block,
// a tally change and "ExamStateDidChange"; the end also posts "AppInitiatedShutDown". The start is
// announced only once collecting may begin, and an end reached shortly after a wake only once it is
// confirmed, the post-wake window has passed, or, offline, 15 seconds after the wake.
class ExamStateSensor : public BaseSensor {
 public:
  // A gap of this many seconds between two runs counts as a wake.
  static constexpr double kSuspensionGap = 30;
  // Offline after a wake, the end is announced this many seconds after the wake.
  static constexpr double kOfflineEndDelay = 15;
  // A student (woman, medium skin tone, joined with the graduation cap).
  static constexpr const char* kIcon = "\U0001F469\U0001F3FD\u200D\U0001F393";

  // `logger` required. `center` required.
  ExamStateSensor(Key key, std::string label, SensorTiming timing, SensorGate gate,
                  SensorDependencies dependencies, SensorMisc misc, LoggerUtil* logger,
                  NotificationCenter* center);

  ANSI logColor() const override { return ANSI::boldBrightBlue; }
  std::string logIcon() const override { return kIcon; }

 protected:
  void run() override;

 private:
  // All on the sensor's queue.
  void detectSuspension();
  // Whether the change to `state` may be announced at this run.
  bool mayAnnounce(ExamContext::State state, const ExamContext::Snapshot& snapshot, Date now);
  void evaluate(ExamContext::State state, LogContextId block);
  bool isOnline() const;

  LoggerUtil& logger_;
  NotificationCenter& center_;

  // Touched only on the sensor's queue.
  ExamContext::State previousState_ = ExamContext::State::none;
  std::optional<Date> lastTickWall_;      // the wall clock, not the shared clock
  std::optional<double> lastTickUptime_;  // stops while the machine sleeps
};

}  // namespace qv
