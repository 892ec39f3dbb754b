#include "permissions/CheckModel.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include "core/NotificationNames.h"
#include "permissions/SystemCheck.h"
#include "runtime/Fatal.h"
#include "runtime/RepeatingTimer.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"

namespace qv {

namespace {

class Once {
 public:
  bool claim() {
    std::lock_guard lock(mutex_);
    return !std::exchange(done_, true);
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

bool isVersionRow(const Check& row) {
  return row.kind() == Check::Kind::clientVersion || row.kind() == Check::Kind::operationSystemVersion;
}

}  // namespace

void CheckModel::withTimeout(SerialQueue& timeouts, double seconds,
                             std::function<void(std::function<void(bool)>)> operation,
                             std::function<void(std::optional<bool>)> done) {
  auto once = std::make_shared<Once>();
  auto finish = std::make_shared<std::function<void(std::optional<bool>)>>(std::move(done));
  // Only the side that claimed touches `finish`; it lets go of what `done` holds, so an abandoned
  // operation keeps nothing of its caller alive.
  const auto deliver = [](const std::shared_ptr<std::function<void(std::optional<bool>)>>& slot,
                          std::optional<bool> result) {
    auto call = std::exchange(*slot, nullptr);
    call(result);
  };
  const DelayedTask timer = timeouts.asyncAfter(seconds, [once, finish, deliver] {
    if (once->claim()) deliver(finish, std::nullopt);
  });
  // A queue of its own, held by its own task too: an operation that blocks or never answers holds up
  // nothing else, and the caller never waits for it.
  auto worker = SerialQueue::make("dk.quorvantis.checks.operation");
  worker->async([worker, operation = std::move(operation), once, finish, timer, deliver] {
    operation([once, finish, timer, deliver](bool result) {
      if (!once->claim()) return;
      timer.cancel();
      deliver(finish, result);
    });
  });
}

CheckModel::CheckModel(std::shared_ptr<PermissionsContext> permissions, std::shared_ptr<SystemCheck> checks,
                       NotificationCenter& center)
    : permissions_(std::move(permissions)),
      checks_(std::move(checks)),
      center_(center),
      timeouts_(SerialQueue::make("dk.quorvantis.checks.timeout")),
      list_{Check::screenRecording(Check::PermissionState::notDetermined), Check::clientVersion(false),
            Check::operationSystemVersion(false), Check::diskCapacity(false)} {
  for (const Check& row : list_) tally_[row.title()] = true;
}

std::shared_ptr<CheckModel> CheckModel::make(std::shared_ptr<PermissionsContext> permissions,
                                             std::shared_ptr<SystemCheck> checks,
                                             NotificationCenter* center) {
  QV_CHECK(checks != nullptr, "the check model needs the system checks");
  std::shared_ptr<CheckModel> model(new CheckModel(std::move(permissions), std::move(checks),
                                                   QV_REQUIRED(center, "no notification centre given")));
  std::weak_ptr<CheckModel> weak = model;
  model->notificationCancellable_ = model->center_.addObserver(
      std::string(notification::permissionsDidChange), mainQueue(), [weak](const Notification&) {
        if (auto self = weak.lock()) self->updateFromContext();
      });
  return model;
}

CheckModel::~CheckModel() {
  if (notificationCancellable_) center_.removeObserver(*notificationCancellable_);
  if (cancellable_) cancellable_->cancel();
}

const std::vector<Check>& CheckModel::list() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return list_;
}

void CheckModel::setListObserver(std::function<void()> observer) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  observer_ = std::move(observer);
}

bool CheckModel::isChecking() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return isChecking_;
}

void CheckModel::changed() {
  if (observer_) observer_();
}

void CheckModel::startPolling(double interval) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  mainQueue()->async([self = shared_from_this()] { self->check(); });
  std::weak_ptr<CheckModel> weak = shared_from_this();
  auto timer = RepeatingTimer::start(mainQueue(), interval, interval, 0, [weak] {
    if (auto self = weak.lock()) self->check();
  });
  if (cancellable_) cancellable_->cancel();
  cancellable_ = std::move(timer);
}

void CheckModel::stopPolling() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (cancellable_) cancellable_->cancel();
  cancellable_.reset();
}

std::function<void(std::function<void(bool)>)> CheckModel::operationFor(const Check& row) const {
  auto checks = checks_;
  auto permissions = permissions_;
  switch (row.kind()) {
    case Check::Kind::screenRecording:
      return [checks, permissions](std::function<void(bool)> answer) {
        checks->checkScreenRecording(permissions, std::move(answer));
      };
    case Check::Kind::diskCapacity:
      return [checks](std::function<void(bool)> answer) { checks->checkDiskCapacity(std::move(answer)); };
    case Check::Kind::clientVersion:
      return [checks](std::function<void(bool)> answer) { checks->checkVersion(std::move(answer)); };
    case Check::Kind::operationSystemVersion:
      return [checks](std::function<void(bool)> answer) { checks->checkOperatingSystem(std::move(answer)); };
    case Check::Kind::browser:
      return [permissions, bit = row.rule().bit()](std::function<void(bool)> answer) {
        answer((permissions->rawMask() & bit) == 0);
      };
  }
  return [](std::function<void(bool)> answer) { answer(false); };
}

void CheckModel::check(std::function<void()> finished) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (isChecking_) return;
  isChecking_ = true;
  const std::vector<Check> rows = list_;
  auto pending = std::make_shared<std::size_t>(0);
  std::vector<std::pair<Check, std::function<void(std::function<void(bool)>)>>> children;
  for (const Check& row : rows) {
    const auto it = tally_.find(row.title());
    if (it != tally_.end() && !it->second) continue;
    children.emplace_back(row, operationFor(row));
  }
  *pending = children.size();
  if (children.empty()) {
    isChecking_ = false;
    if (finished) finished();
    return;
  }
  auto whenDone = std::make_shared<std::function<void()>>(std::move(finished));
  for (auto& [row, operation] : children) {
    auto self = shared_from_this();
    withTimeout(
        *timeouts_, kCheckTimeLimit, std::move(operation),
        [self, pending, whenDone, title = row.title(), fallback = row.passed()](std::optional<bool> result) {
          mainQueue()->async([self, pending, whenDone, title, outcome = result.value_or(fallback)] {
            self->apply(title, outcome);
            if (--*pending > 0) return;
            self->isChecking_ = false;
            if (*whenDone) (*whenDone)();
          });
        });
  }
}

void CheckModel::apply(const std::string& title, bool result) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const auto row =
      std::find_if(list_.begin(), list_.end(), [&](const Check& c) { return c.title() == title; });
  if (row == list_.end()) return;  // a browser row removed meanwhile
  tally_[title] = isVersionRow(*row) ? !result : true;
  if (row->passed() == result) return;
  std::cout << "check found new state: " << (result ? "true" : "false") << " for " << title << std::endl;
  *row = row->update(result);
  changed();
}

void CheckModel::updateFromContext() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const PermissionsContext::Snapshot snapshot = permissions_->snapshot();
  const std::vector<Check> before = list_;
  const auto screen = std::find_if(list_.begin(), list_.end(),
                                   [](const Check& c) { return c.kind() == Check::Kind::screenRecording; });
  if (screen != list_.end()) {
    *screen = Check::screenRecording(snapshot.screenRecordingGranted ? Check::PermissionState::granted
                                                                     : Check::PermissionState::denied);
  }
  for (PermissionRule rule : snapshot.deniedBrowsers) {
    const auto row = std::find_if(list_.begin(), list_.end(), [&](const Check& c) {
      return c.kind() == Check::Kind::browser && c.rule() == rule;
    });
    if (row != list_.end()) {
      *row = Check::browser(rule, false);
    } else {
      list_.push_back(Check::browser(rule, false));
    }
  }
  std::erase_if(list_, [&](const Check& c) {
    return c.kind() == Check::Kind::browser && !snapshot.deniedBrowsers.contains(c.rule());
  });
  if (list_ != before) changed();
}

}  // namespace qv
