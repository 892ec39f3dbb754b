#include "outbox/SystemQuit.h"

#include <string>
#include <utility>

#include "core/LoggerUtil.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"

namespace qv {

SystemQuit::SystemQuit(Dependencies dependencies) : deps_(std::move(dependencies)) {
  QV_CHECK(deps_.events != nullptr, "the system quit needs its session events");
  QV_CHECK(deps_.logger != nullptr, "the system quit needs the log");
}

SystemQuit::~SystemQuit() {
  cancel();
}

LoggerUtil& SystemQuit::logger() const {
  return *deps_.logger;  // checked at construction
}

void SystemQuit::start(std::shared_ptr<SerialQueue> queue, OnQuit onQuit) {
  {
    std::lock_guard lock(lock_);
    if (std::exchange(started_, true)) return;
    queue_ = queue;
    onQuit_ = std::move(onQuit);
  }
  deps_.events->start(queue, [this](platform::SessionEvent event) {
    if (event == platform::SessionEvent::powerOffCancelled) noteCancellation();
    if (event != platform::SessionEvent::willPowerOff) return;
    noteAnnouncement();
    decideWaiting();
  });
  if (deps_.requests) {
    deps_.requests->start(queue, [this](const platform::QuitRequest& request) { receive(request); });
  }
}

void SystemQuit::cancel() {
  stop(false);
}

void SystemQuit::cancelForExit() {
  stop(true);
}

void SystemQuit::stop(bool forExit) {
  if (deps_.requests) {
    if (forExit) {
      deps_.requests->cancelForExit();
    } else {
      deps_.requests->cancel();
    }
  }
  deps_.events->cancel();
  DelayedTask decision;
  {
    std::lock_guard lock(lock_);
    cancelled_ = true;
    waiting_.reset();
    decision = std::exchange(decision_, DelayedTask());
  }
  decision.cancel();
}

void SystemQuit::receive(const platform::QuitRequest& request) {
  const double receivedAt = request.receivedAt.value_or(uptimeNow());
  if (request.kind == platform::QuitRequest::Kind::terminate && !isAnnouncementRecent()) {
    std::lock_guard lock(lock_);
    if (cancelled_ || waiting_) return;  // a repeat while waiting adds nothing
    waiting_ = request;
    waiting_->receivedAt = receivedAt;
    decision_ = queue_->asyncAfter(kDecisionSeconds, [this] { decideWaiting(); });
    return;
  }
  // Whatever waited is answered by this request: one quit is handed on, not two, and it began with the
  // request that waited.
  std::optional<platform::QuitRequest> waited;
  DelayedTask decision;
  {
    std::lock_guard lock(lock_);
    waited = std::exchange(waiting_, std::nullopt);
    decision = std::exchange(decision_, DelayedTask());
  }
  decision.cancel();
  handOn(classify(request), waited ? waited->receivedAt.value_or(receivedAt) : receivedAt);
}

void SystemQuit::decideWaiting() {
  std::optional<platform::QuitRequest> request;
  DelayedTask decision;
  {
    std::lock_guard lock(lock_);
    request = std::exchange(waiting_, std::nullopt);
    decision = std::exchange(decision_, DelayedTask());
  }
  decision.cancel();
  if (request) handOn(classify(request), request->receivedAt.value_or(uptimeNow()));
}

void SystemQuit::handOn(SystemQuitReason reason, double receivedAt) {
  OnQuit onQuit;
  {
    std::lock_guard lock(lock_);
    if (cancelled_) return;
    onQuit = onQuit_;
  }
  if (onQuit) onQuit(reason, receivedAt);
}

bool SystemQuit::isAnnouncementRecent() {
  std::lock_guard lock(lock_);
  // An announcement stamped after now (the clock was set back) counts as recent too.
  return announcedAt_ && wallNow().seconds - announcedAt_->seconds < kAnnouncementSeconds;
}

void SystemQuit::noteAnnouncement() {
  {
    std::lock_guard lock(lock_);
    announcedAt_ = wallNow();
  }
  logger().write("macOS melder log ud / genstart / sluk", LogLevel::info);
}

void SystemQuit::noteCancellation() {
  {
    std::lock_guard lock(lock_);
    announcedAt_.reset();
  }
  logger().write("macOS har aflyst genstart / sluk: prøven fortsætter", LogLevel::info);
}

SystemQuitReason SystemQuit::classify(const std::optional<platform::QuitRequest>& request) {
  const bool recent = isAnnouncementRecent();
  const std::string announced = recent ? "true" : "false";
  SystemQuitReason reason = recent ? SystemQuitReason::system : SystemQuitReason::other;
  if (!request) {
    logger().write("Lukning uden afslut-besked fra macOS (log ud/sluk meldt: " + announced + ") \u2192 " +
                       std::string(describe(reason)),
                   LogLevel::info);
    return reason;
  }
  // A hang-up is the session closing: the log-out.
  if (request->kind == platform::QuitRequest::Kind::hangUp) reason = SystemQuitReason::system;
  const std::string sender = request->senderName.empty() ? "ukendt" : request->senderName;
  logger().write("Afslut-besked fra macOS: afsender " + sender + ", årsag '" + request->name +
                     "', log ud/sluk meldt: " + announced + " \u2192 " + std::string(describe(reason)),
                 LogLevel::info);
  return reason;
}

}  // namespace qv
