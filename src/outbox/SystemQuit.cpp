#include "outbox/SystemQuit.h"

#include <string>
#include <utility>

#include "core/LoggerUtil.h"
#include "runtime/Clock.h"

namespace qv {

SystemQuit::SystemQuit(Dependencies dependencies) : deps_(std::move(dependencies)) {
  if (!deps_.events) deps_.events = platform::makeSessionEvents();
}

SystemQuit::~SystemQuit() {
  cancel();
}

LoggerUtil& SystemQuit::logger() const {
  return deps_.logger ? *deps_.logger : qv::log();
}

void SystemQuit::start(std::shared_ptr<SerialQueue> queue, OnQuit onQuit) {
  {
    std::lock_guard lock(lock_);
    if (std::exchange(started_, true)) return;
  }
  deps_.events->start(queue, [this](platform::SessionEvent event) {
    if (event == platform::SessionEvent::willPowerOff) noteAnnouncement();
  });
  if (deps_.requests) {
    deps_.requests->start(queue, [this, onQuit = std::move(onQuit)](const platform::QuitRequest& request) {
      const auto reason = classify(request);
      if (onQuit) onQuit(reason);
    });
  }
}

void SystemQuit::cancel() {
  if (deps_.requests) deps_.requests->cancel();
  deps_.events->cancel();
}

void SystemQuit::noteAnnouncement() {
  {
    std::lock_guard lock(lock_);
    announcedAt_ = wallNow();
  }
  logger().write("macOS melder log ud / genstart / sluk", LogLevel::info);
}

SystemQuitReason SystemQuit::classify(const std::optional<platform::QuitRequest>& request) {
  std::optional<Date> announcedAt;
  {
    std::lock_guard lock(lock_);
    announcedAt = announcedAt_;
  }
  // An announcement stamped after now (the clock was set back) counts as recent too.
  const bool recent = announcedAt && wallNow().seconds - announcedAt->seconds < kAnnouncementSeconds;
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
