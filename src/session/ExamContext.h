#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/CheckedMutex.h"
#include "runtime/Date.h"
#include "runtime/DefaultsSuite.h"
#include "session/ExamWindow.h"

namespace qv {

class LoggerUtil;
class MasterClock;
struct Exam;
struct Student;

// The client's one notion of exam time: keeps the exam and student in the defaults suite, derives the
// exam state from the shared clock, answers the exam-window test and decides whether the monitoring
// sensors may collect. Any thread may call.
class ExamContext : public ExamWindow {
 public:
  enum class State { none, waiting, inProgress, cancelledByUser, ended };
  enum class ExtensionType { student, exam, none };

  struct TimeTexts {
    std::string label;
    std::string interval;
  };

  // A value copy of the stored exam and student, with the clock so that it can tell its state later.
  struct Snapshot {
    std::int64_t id = 0;
    std::int64_t status = 0;
    std::string code;
    std::string description;
    std::optional<Date> start;
    std::optional<Date> originalEnd;
    std::optional<Date> calculatedEnd;
    double studentExtensionSeconds = 0;
    double examExtensionSeconds = 0;
    double totalExtensionSeconds = 0;
    bool cancelledByUser = false;
    std::string name;
    std::string className;
    std::string userName;
    std::shared_ptr<const MasterClock> clock;

    // The state at the clock's current time (at the distant past when the snapshot has no clock).
    State state() const;
    State state(Date now) const;
    // The exam header's label and remaining time, at the clock's current time.
    TimeTexts timeSnapshotString() const;
    TimeTexts timeSnapshotString(Date now) const;

    // Only the times and the two extensions take part.
    friend bool operator==(const Snapshot& a, const Snapshot& b);
  };

  // `logger` (required) receives the confirmation lines.
  ExamContext(std::shared_ptr<const MasterClock> clock, std::shared_ptr<DefaultsSuite> userDefaults,
              LoggerUtil* logger);

  // Stores the exam and its student (none: three empty names) in one write; returns a fresh snapshot.
  // Changes no confirmation date.
  Snapshot update(const Exam& exam, const std::optional<Student>& student);
  Snapshot snapshot() const;
  std::optional<Date> start() const;
  std::optional<Date> calculatedEnd() const;

  // True when start and calculated end are known, the start lies after the distant past and
  // start <= date <= calculated end.
  bool isWithinWindow(Date date) const;
  // isWithinWindow() once update() has run; true before.
  bool admits(Date timestamp) const override;
  // The collection rule: in progress at `now`, inside the window and confirmed. Not a pure query: it may
  // start a hold, grant the fallback and write log lines. No `now` means the clock's current time.
  bool isCollecting(std::optional<Date> now = std::nullopt);
  // The same rule decided on one snapshot that the caller already holds.
  bool isCollecting(const Snapshot& exam, Date now);
  // The confirmation rule behind isCollecting().
  bool isConfirmed(Date now);
  // The collection rule as it stood at `date`, told from the confirmation dates kept: a pure query (no
  // hold is started, nothing is written), for ticks that no sensor looked at. A wake later than `date`
  // does not count against it.
  bool wasCollecting(const Snapshot& exam, Date date) const;
  // A hold is running, or a post-wake confirmation is pending.
  bool isWaitingForConfirmation() const;
  bool isAwaitingPostWakeConfirmation() const;
  std::optional<double> secondsSinceWake() const;

  void markVerified();
  void markWake();

  // `watch` runs, on the calling thread and outside the context's locks, whenever a confirmation starts
  // to be awaited: a hold starts or a wake is marked. Held weakly: dropping it ends the watch.
  void watchConfirmation(const std::shared_ptr<std::function<void()>>& watch);
  void markCancelledByUser(bool value);

  // How long a confirmation may be waited for before collecting with the known times, and how long
  // before the start a confirmation still counts.
  static constexpr double kHoldSeconds = 120;

 private:
  Date now() const;
  LoggerUtil& logger() const;
  bool isPostWakePendingLocked(Date now) const;
  // The confirmation rule for an exam that starts at `examStart`.
  bool isConfirmed(Date now, std::optional<Date> examStart);
  static bool isWithinWindow(const Snapshot& exam, Date date);
  void notifyWatchers();

  std::shared_ptr<DefaultsSuite> ud_;
  std::atomic<bool> updated_{false};
  // "exam.context.store": readers share it, update() and markCancelledByUser() write alone.
  mutable std::shared_mutex store_;
  std::shared_ptr<const MasterClock> clock_;
  LoggerUtil* const logger_;

  // verifyLock guards the five confirmation dates; they live only in memory.
  mutable CheckedMutex verifyLock_;
  std::optional<Date> verifiedAt_;
  std::optional<Date> wokeAt_;
  std::optional<Date> holdRequirement_;
  std::optional<Date> holdStartedAt_;
  std::optional<Date> fallbackRequirement_;
  std::optional<Date> fallbackAt_;  // when the fallback was granted

  std::mutex watchLock_;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;  // guarded by watchLock_
};

}  // namespace qv
