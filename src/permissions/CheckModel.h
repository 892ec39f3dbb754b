#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "permissions/Check.h"
#include "runtime/NotificationCenter.h"

namespace qv {

class PermissionsContext;
class RepeatingTimer;
class SerialQueue;
class SystemCheck;

// The check list's model, confined to the main queue: the rows, a pass that evaluates them (each check
// bounded by kCheckTimeLimit, the passes never overlapping), polling while the setup screen shows, and
// the rows following the permission mask on every "PermissionsDidChange". A version or operating-system
// row that passed is not evaluated again.
class CheckModel : public std::enable_shared_from_this<CheckModel> {
 public:
  static constexpr double kCheckTimeLimit = 8;

  // The four rows screen recording, client version, operating system and disk, none passed; it follows
  // the mask from now on. `checks` and `center` required. On the main queue.
  static std::shared_ptr<CheckModel> make(std::shared_ptr<PermissionsContext> permissions,
                                          std::shared_ptr<SystemCheck> checks, NotificationCenter* center);
  ~CheckModel();
  CheckModel(const CheckModel&) = delete;
  CheckModel& operator=(const CheckModel&) = delete;

  // The rows in list order. On the main queue, as everything below.
  const std::vector<Check>& list() const;
  // Called on the main queue after every change of the rows (the views redraw).
  void setListObserver(std::function<void()> observer);
  bool isChecking() const;

  // A pass now, then one every `interval` seconds; replaces earlier polling.
  void startPolling(double interval);
  // No further ticks; a pass that runs finishes.
  void stopPolling();
  // One pass; nothing when one runs. `finished` (optional) runs on the main queue when this pass is done.
  void check(std::function<void()> finished = {});

  // Runs `operation` on a queue of its own and hands its answer to `done`, or none once `seconds` have
  // passed without one (the time-out fires on `timeouts`); `done` runs once, on any thread. The
  // operation is not stopped when the time is up: it runs on and its answer is dropped.
  static void withTimeout(SerialQueue& timeouts, double seconds,
                          std::function<void(std::function<void(bool)>)> operation,
                          std::function<void(std::optional<bool>)> done);

 private:
  CheckModel(std::shared_ptr<PermissionsContext> permissions, std::shared_ptr<SystemCheck> checks,
             NotificationCenter& center);
  void updateFromContext();
  void apply(const std::string& title, bool result);
  void changed();
  std::function<void(std::function<void(bool)>)> operationFor(const Check& row) const;

  const std::shared_ptr<PermissionsContext> permissions_;
  const std::shared_ptr<SystemCheck> checks_;
  NotificationCenter& center_;
  // The checks' time-outs fire here and only hand their "none" on; the model's own, so that a check
  // that never answers holds up nothing else.
  const std::shared_ptr<SerialQueue> timeouts_;
  std::optional<NotificationCenter::ObserverId> notificationCancellable_;

  // On the main queue only.
  std::vector<Check> list_;
  std::shared_ptr<RepeatingTimer> cancellable_;
  std::map<std::string, bool> tally_;  // title -> evaluated in the next pass; absent counts as true
  bool isChecking_ = false;
  std::function<void()> observer_;
};

}  // namespace qv
