#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "outbox/SystemQuitReason.h"
#include "platform/QuitRequests.h"
#include "platform/SessionEvents.h"
#include "runtime/Date.h"
#include "runtime/SerialQueue.h"

namespace qv {

class LoggerUtil;

// Where the system's quit requests come in and why they came: a power-off, restart or log-out announced
// within 120 seconds, or the session hanging up, makes it `system`; anything else is `other`.
// The application's hook is `onQuit`, on the main queue: once Shutdown::terminationApproved() it lets the
// quit through; signed in, it hands the reason to Shutdown::systemQuit and ends in its completion;
// otherwise it ends at once.
class SystemQuit {
 public:
  using OnQuit = std::function<void(SystemQuitReason)>;

  static constexpr double kAnnouncementSeconds = 120;

  struct Dependencies {
    std::shared_ptr<platform::QuitRequests> requests;
    // Null: a watcher from makeSessionEvents().
    std::shared_ptr<platform::SessionEvents> events;
    // Null: the process log.
    LoggerUtil* logger = nullptr;
  };

  explicit SystemQuit(Dependencies dependencies);
  ~SystemQuit();
  SystemQuit(const SystemQuit&) = delete;
  SystemQuit& operator=(const SystemQuit&) = delete;

  // Starts watching the power-off announcements and the quit requests, once; every classified request
  // goes to `onQuit` on `queue` (the main queue in the application).
  void start(std::shared_ptr<SerialQueue> queue, OnQuit onQuit);
  // Stops both watchers; once it returns, `onQuit` is not called again.
  void cancel();

  // Notes a power-off, restart or log-out announced now.
  void noteAnnouncement();
  // The reason of a quit request, or of a quit without one; logs the decision.
  SystemQuitReason classify(const std::optional<platform::QuitRequest>& request);

 private:
  LoggerUtil& logger() const;

  Dependencies deps_;
  std::mutex lock_;  // guards the two below
  std::optional<Date> announcedAt_;
  bool started_ = false;
};

}  // namespace qv
