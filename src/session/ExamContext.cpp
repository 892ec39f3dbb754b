#include "session/ExamContext.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/api/Exam.h"
#include "core/api/Student.h"
#include "runtime/Fatal.h"
#include "session/DurationFormat.h"

namespace qv {

namespace {

constexpr const char* kId = "exam.id";
constexpr const char* kStatus = "exam.status";
constexpr const char* kCode = "exam.code";
constexpr const char* kDescription = "exam.description";
constexpr const char* kStart = "exam.start";
constexpr const char* kOriginalEnd = "exam.originalEnd";
constexpr const char* kCalculatedEnd = "exam.calculatedEnd";
constexpr const char* kExamExt = "exam.examExtSeconds";
constexpr const char* kStudentExt = "exam.studentExtSeconds";
constexpr const char* kTotalExt = "exam.totalExtSeconds";
constexpr const char* kCancelled = "exam.cancelledByUser";
constexpr const char* kName = "student.name";
constexpr const char* kClassName = "student.className";
constexpr const char* kUserName = "student.userName";

// 4001-01-01 00:00:00 UTC, the counterpart of the distant past. A later end is not a real exam time.
constexpr Date kDistantFuture = Date(63113904000.0);

// Extensions arrive as whole minutes from the server; in floating point the product and the sum cannot
// overflow. An end that is not finite or lies outside the representable range counts as absent.
std::optional<Date> representableDate(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  if (seconds < Date::distantPast().seconds || seconds > kDistantFuture.seconds) return std::nullopt;
  return Date(seconds);
}

nlohmann::json dateValue(std::optional<Date> date) {
  return date ? nlohmann::json(date->seconds) : nlohmann::json();
}

std::optional<Date> readDate(const DefaultsSuite& ud, const std::string& key) {
  const auto value = ud.object(key);
  if (!value || !value->is_number()) return std::nullopt;
  return representableDate(value->get<double>());
}

std::string remaining(Date now, std::optional<Date> target) {
  if (!target) return "";
  const double seconds = std::max(0.0, target->timeIntervalSince(now));
  return formatPositionalDuration(seconds, DurationUnits::hoursMinutesSeconds).value_or("00:00:00");
}

}  // namespace

// MARK: Snapshot

ExamContext::State ExamContext::Snapshot::state() const {
  return clock ? state(clock->now()) : state(Date::distantPast());
}

ExamContext::State ExamContext::Snapshot::state(Date now) const {
  if (cancelledByUser) return State::cancelledByUser;
  if (!start || !calculatedEnd) return State::none;
  if (now < *start) return State::waiting;
  if (now > *calculatedEnd) return State::ended;
  return State::inProgress;
}

ExamContext::TimeTexts ExamContext::Snapshot::timeSnapshotString() const {
  return timeSnapshotString(clock ? clock->now() : Date::distantPast());
}

ExamContext::TimeTexts ExamContext::Snapshot::timeSnapshotString(Date now) const {
  switch (state(now)) {
    case State::none:
      return {"Ukendt", "00:00:00"};
    case State::waiting:
      return {"Starter om", remaining(now, start)};
    case State::inProgress:
    case State::cancelledByUser:
      return {"Tid tilbage", remaining(now, calculatedEnd)};
    case State::ended:
      return {"Eksamen er slut", remaining(now, calculatedEnd)};
  }
  return {"Ukendt", "00:00:00"};
}

bool operator==(const ExamContext::Snapshot& a, const ExamContext::Snapshot& b) {
  return a.start == b.start && a.originalEnd == b.originalEnd && a.calculatedEnd == b.calculatedEnd &&
         a.studentExtensionSeconds == b.studentExtensionSeconds &&
         a.examExtensionSeconds == b.examExtensionSeconds;
}

// MARK: Stored values

ExamContext::ExamContext(std::shared_ptr<const MasterClock> clock,
                         std::shared_ptr<DefaultsSuite> userDefaults, LoggerUtil* logger)
    : ud_(std::move(userDefaults)), clock_(std::move(clock)), logger_(logger) {
  QV_CHECK(logger_ != nullptr, "the exam context needs the log");
}

Date ExamContext::now() const {
  return clock_->now();
}

LoggerUtil& ExamContext::logger() const {
  return *logger_;  // checked at construction
}

ExamContext::Snapshot ExamContext::update(const Exam& exam, const std::optional<Student>& student) {
  const double examExtension = static_cast<double>(exam.timeEndExt) * 60.0;
  const double studentExtension = static_cast<double>(exam.studentTimeExt) * 60.0;
  const double total = examExtension + studentExtension;
  const std::optional<Date> calculatedEnd = representableDate(exam.timeEnd.seconds + total);
  {
    std::unique_lock lock(store_);
    ud_->apply({
        {kId, exam.id},
        {kStatus, exam.status},
        {kCode, exam.code},
        {kDescription, exam.description},
        {kStart, dateValue(representableDate(exam.timeBegin.seconds))},
        {kOriginalEnd, dateValue(representableDate(exam.timeEnd.seconds))},
        {kCalculatedEnd, calculatedEnd ? std::optional(dateValue(calculatedEnd)) : std::nullopt},
        {kExamExt, examExtension},
        {kStudentExt, studentExtension},
        {kTotalExt, total},
        {kName, student ? student->name : ""},
        {kClassName, student ? student->classname : ""},
        {kUserName, student ? student->username : ""},
    });
  }
  updated_ = true;
  return snapshot();
}

ExamContext::Snapshot ExamContext::snapshot() const {
  Snapshot s;
  std::shared_lock lock(store_);
  s.id = ud_->integer(kId).value_or(0);
  s.status = ud_->integer(kStatus).value_or(0);
  s.code = ud_->string(kCode).value_or("");
  s.description = ud_->string(kDescription).value_or("");
  s.start = readDate(*ud_, kStart);
  s.originalEnd = readDate(*ud_, kOriginalEnd);
  s.calculatedEnd = readDate(*ud_, kCalculatedEnd);
  s.studentExtensionSeconds = ud_->number(kStudentExt).value_or(0.0);
  s.examExtensionSeconds = ud_->number(kExamExt).value_or(0.0);
  s.totalExtensionSeconds = ud_->number(kTotalExt).value_or(0.0);
  s.cancelledByUser = ud_->boolean(kCancelled).value_or(false);
  s.name = ud_->string(kName).value_or("");
  s.className = ud_->string(kClassName).value_or("");
  s.userName = ud_->string(kUserName).value_or("");
  s.clock = clock_;
  return s;
}

std::optional<Date> ExamContext::start() const {
  std::shared_lock lock(store_);
  return readDate(*ud_, kStart);
}

std::optional<Date> ExamContext::calculatedEnd() const {
  std::shared_lock lock(store_);
  return readDate(*ud_, kCalculatedEnd);
}

void ExamContext::markCancelledByUser(bool value) {
  std::unique_lock lock(store_);
  ud_->set(kCancelled, value);
}

// MARK: Window and collection rule

bool ExamContext::isWithinWindow(Date date) const {
  return isWithinWindow(snapshot(), date);
}

bool ExamContext::admits(Date timestamp) const {
  return !updated_ || isWithinWindow(timestamp);
}

bool ExamContext::isWithinWindow(const Snapshot& exam, Date date) {
  if (!exam.start || !exam.calculatedEnd) return false;
  if (!(*exam.start > Date::distantPast())) return false;
  return *exam.start <= date && date <= *exam.calculatedEnd;
}

bool ExamContext::isCollecting(std::optional<Date> now) {
  // One read of the stored exam: an update in between must not mix two exams' times.
  return isCollecting(snapshot(), now.value_or(this->now()));
}

bool ExamContext::isCollecting(const Snapshot& exam, Date now) {
  if (exam.state(now) != State::inProgress) return false;
  if (!isWithinWindow(exam, now)) return false;
  return isConfirmed(now, exam.start);
}

bool ExamContext::isConfirmed(Date now) {
  return isConfirmed(now, start());
}

bool ExamContext::isConfirmed(Date now, std::optional<Date> examStart) {
  if (!examStart) return false;

  bool holdStarted = false;
  bool confirmed = false;
  {
    std::lock_guard lock(verifyLock_);
    const Date requirement = std::max(wokeAt_.value_or(Date::distantPast()), *examStart - kHoldSeconds);
    if (verifiedAt_ && *verifiedAt_ >= requirement) return true;
    if (fallbackRequirement_ == requirement) return true;

    if (!holdStartedAt_ || holdRequirement_ != requirement) {
      holdRequirement_ = requirement;
      holdStartedAt_ = now;
      holdStarted = true;
      logger().write("Prøvetiden skal bekræftes af serveren (GetExamInformation), før indsamlingen starter",
                     LogLevel::info);
    }
    if (now.timeIntervalSince(*holdStartedAt_) >= kHoldSeconds) {
      fallbackRequirement_ = requirement;
      fallbackAt_ = now;
      holdStartedAt_.reset();
      holdRequirement_.reset();
      logger().write("Prøvetiden kunne ikke bekræftes i 2 min. Indsamlingen starter med de kendte tider",
                     LogLevel::warning);
      confirmed = true;
    }
  }
  if (holdStarted && !confirmed) notifyWatchers();
  return confirmed;
}

bool ExamContext::wasCollecting(const Snapshot& exam, Date date) const {
  if (exam.state(date) != State::inProgress || !isWithinWindow(exam, date)) return false;
  std::lock_guard lock(verifyLock_);
  const Date woke = wokeAt_ && *wokeAt_ <= date ? *wokeAt_ : Date::distantPast();
  const Date requirement = std::max(woke, *exam.start - kHoldSeconds);
  if (verifiedAt_ && *verifiedAt_ >= requirement && *verifiedAt_ <= date) return true;
  return fallbackRequirement_ == requirement && fallbackAt_ && *fallbackAt_ <= date;
}

// MARK: Confirmation and wake

void ExamContext::markVerified() {
  const Date at = now();
  std::lock_guard lock(verifyLock_);
  verifiedAt_ = at;
  if (holdStartedAt_) {
    const auto held = static_cast<long long>(std::trunc(at.timeIntervalSince(*holdStartedAt_)));
    logger().write("Prøvetiden er bekræftet af serveren efter " + std::to_string(held) + " sek.",
                   LogLevel::info);
  }
  holdStartedAt_.reset();
  holdRequirement_.reset();
}

void ExamContext::markWake() {
  const Date at = now();
  {
    std::lock_guard lock(verifyLock_);
    wokeAt_ = at;
  }
  notifyWatchers();
}

void ExamContext::watchConfirmation(const std::shared_ptr<std::function<void()>>& watch) {
  std::lock_guard lock(watchLock_);
  std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
  watchers_.push_back(watch);
}

void ExamContext::notifyWatchers() {
  std::vector<std::shared_ptr<std::function<void()>>> live;
  {
    std::lock_guard lock(watchLock_);
    for (const auto& weak : watchers_) {
      if (auto watch = weak.lock()) live.push_back(std::move(watch));
    }
  }
  for (const auto& watch : live) (*watch)();
}

bool ExamContext::isPostWakePendingLocked(Date now) const {
  QV_CHECK(verifyLock_.isHeldByCurrentThread(), "ExamContext: confirmation dates read without their lock");
  if (!wokeAt_) return false;
  if (verifiedAt_ && *verifiedAt_ >= *wokeAt_) return false;
  return now.timeIntervalSince(*wokeAt_) < kHoldSeconds;
}

bool ExamContext::isAwaitingPostWakeConfirmation() const {
  std::lock_guard lock(verifyLock_);
  return isPostWakePendingLocked(now());
}

bool ExamContext::isWaitingForConfirmation() const {
  std::lock_guard lock(verifyLock_);
  return holdStartedAt_.has_value() || isPostWakePendingLocked(now());
}

std::optional<double> ExamContext::secondsSinceWake() const {
  std::lock_guard lock(verifyLock_);
  if (!wokeAt_) return std::nullopt;
  return now().timeIntervalSince(*wokeAt_);
}

}  // namespace qv
