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
// At log-out systemd sends SIGTERM and then SIGHUP, and logind drops the session: a terminate request
// with nothing announced is therefore decided only after kDecisionSeconds, or as soon as a hang-up or
// an announcement follows it, so that a log-out is handed on once, as `system`.
// The application's hook is `onQuit`, on the main queue: once the shutdown approves termination it lets the
// quit through; signed in, it hands the reason to Shutdown::systemQuit and ends in its completion;
// otherwise it ends at once. It also gets the uptime at which the quit's first request came in, so that
// the wait for what follows a terminate counts within the quit's time.
// A power-off called off is forgotten: a later request is judged as if it had never been announced.
class SystemQuit {
 public:
  using OnQuit = std::function<void(SystemQuitReason, double receivedAt)>;

  static constexpr double kAnnouncementSeconds = 120;
  static constexpr double kDecisionSeconds = 0.5;

  struct Dependencies {
    std::shared_ptr<platform::QuitRequests> requests;
    // Required.
    std::shared_ptr<platform::SessionEvents> events;
    // Required.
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
  // As cancel(), at the end of the process: quit requests from now on are ignored.
  void cancelForExit();

  // Notes a power-off, restart or log-out announced now.
  void noteAnnouncement();
  // Forgets the announcement: the power-off was called off.
  void noteCancellation();
  // The reason of a quit request, or of a quit without one; logs the decision.
  SystemQuitReason classify(const std::optional<platform::QuitRequest>& request);

 private:
  // These run on the queue given to start().
  void receive(const platform::QuitRequest& request);
  void decideWaiting();
  void handOn(SystemQuitReason reason, double receivedAt);

  void stop(bool forExit);
  bool isAnnouncementRecent();
  LoggerUtil& logger() const;

  Dependencies deps_;
  std::mutex lock_;  // guards everything below
  std::optional<Date> announcedAt_;
  bool started_ = false;
  bool cancelled_ = false;
  std::shared_ptr<SerialQueue> queue_;
  OnQuit onQuit_;
  // A terminate request waiting for what may follow it.
  std::optional<platform::QuitRequest> waiting_;
  DelayedTask decision_;
};

}  // namespace qv
