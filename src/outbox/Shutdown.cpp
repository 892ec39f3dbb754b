#include "outbox/Shutdown.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "core/Formats.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequestRecords.h"
#include "core/http/HTTPClient.h"
#include "outbox/OfflineStore.h"
#include "platform/ShutdownInhibitor.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/Fatal.h"
#include "runtime/NotificationCenter.h"
#include "runtime/Semaphore.h"
#include "session/ExamContext.h"
#include "session/ExamStateSnapshot.h"
#include "session/LastActivityLedger.h"
#include "session/LogSensor.h"

namespace qv {

std::shared_ptr<Shutdown> Shutdown::make(SensorDependencies dependencies, std::function<void()> stopSensors,
                                         ShutdownServices services) {
  QV_CHECK(
      dependencies.clock && dependencies.http && dependencies.exam && dependencies.network &&
          dependencies.token && dependencies.ledger && services.store && services.storageFolder,
      "Shutdown needs the clock, the client, the exam, the network, the token, the ledger, the outbox and "
      "the storage folder");
  return std::shared_ptr<Shutdown>(
      new Shutdown(std::move(dependencies), std::move(stopSensors), std::move(services)));
}

Shutdown::Shutdown(SensorDependencies dependencies, std::function<void()> stopSensors,
                   ShutdownServices services)
    : deps_(std::move(dependencies)),
      stopSensors_(std::move(stopSensors)),
      services_(std::move(services)),
      queue_(SerialQueue::make(std::string(kQueueLabel))),
      startedAt_(wallNow()) {
  QV_CHECK(services_.center != nullptr, "the shutdown needs the notification centre");
  QV_CHECK(services_.logger != nullptr, "the shutdown needs the log");
  QV_CHECK(services_.defaults != nullptr, "the shutdown needs the defaults folder");
}

bool Shutdown::terminationApproved() const {
  return terminationApproved_.load();
}

void Shutdown::setOnBegin(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  onBegin_ = std::move(hook);
}

LoggerUtil& Shutdown::logger() const {
  return *services_.logger;  // checked at construction
}

void Shutdown::begin(ShutdownReason reason) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  std::function<void()> onBegin;
  {
    std::unique_lock lock(lock_);
    if (started_) {
      lock.unlock();
      logger().write("Afslutning allerede i gang, ignoreres", LogLevel::info);
      return;
    }
    started_ = true;
    onBegin = onBegin_;
  }
  const Date now = deps_.clock->now();
  if (reason.kind() == ShutdownReason::Kind::userQuit &&
      deps_.exam->snapshot().state() == ExamContext::State::ended) {
    reason = ShutdownReason::examEnded();
  }
  reason_ = reason;
  logger().write("Afslutning starter (" + reason.description() + ")", LogLevel::info);
  if (onBegin) mainQueue()->async(std::move(onBegin));

  sendLastKeystrokes(now);
  if (stopSensors_) stopSensors_();
  if (reason.kind() == ShutdownReason::Kind::userQuit) deps_.exam->markCancelledByUser(true);
  showMessage(reason);
  queue_->async([self = shared_from_this()] { self->startDrain(); });
}

void Shutdown::systemQuit(SystemQuitReason reason, std::function<void()> completion,
                          std::optional<double> receivedAt) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const double since = std::min(receivedAt.value_or(uptimeNow()), uptimeNow());
  bool running = false;
  {
    std::lock_guard lock(lock_);
    running = std::exchange(started_, true);
  }
  logger().write("macOS beder Quorvantis lukke under prøven (fx ny tilladelse, log ud eller sluk)",
                 LogLevel::warning);
  if (running) {
    queue_->async([self = shared_from_this(), completion = std::move(completion), since]() mutable {
      self->joinQuit(std::move(completion), since);
    });
    return;
  }
  const Date now = deps_.clock->now();
  // The seal step is queued before anything else, so that the session file and the closing notice are on
  // disk as early as the queue allows.
  queue_->async([self = shared_from_this(), reason, now, since] {
    self->startQuitClock(since);
    self->sealQuit(reason, now);
  });
  sendQuitKeystrokes(now);
  if (stopSensors_) stopSensors_();
  queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
    self->closeQuit(std::move(completion));
  });
}

void Shutdown::holdOffPowerOff() {
  queue_->async([self = shared_from_this()] { self->takeHold(); });
}

void Shutdown::takeHold() {
  QV_CHECK_ON_QUEUE(*queue_);
  if (!services_.inhibitor || hasBegun()) return;
  if (!services_.inhibitor->hold()) {
    logger().write("Kan ikke udsætte nedlukning af computeren", LogLevel::warning);
  }
}

void Shutdown::releaseHold() {
  if (!services_.inhibitor) return;
  {
    std::lock_guard lock(lock_);
    announcedAt_.reset();
  }
  services_.inhibitor->release();
}

void Shutdown::noteAnnouncement() {
  // Only a hold that is held keeps the system waiting.
  if (!services_.inhibitor || !services_.inhibitor->isHeld()) return;
  std::lock_guard lock(lock_);
  if (!announcedAt_) announcedAt_ = uptimeNow();
}

std::optional<double> Shutdown::holdingAnnouncement(double since) {
  if (!services_.inhibitor) return std::nullopt;
  const double delay = services_.inhibitor->maxDelaySeconds();
  std::lock_guard lock(lock_);
  // An announcement whose delay had run out before the quit began no longer holds anything back.
  if (!announcedAt_ || *announcedAt_ + delay <= since) return std::nullopt;
  return announcedAt_;
}

bool Shutdown::hasBegun() {
  std::lock_guard lock(lock_);
  return started_;
}

void Shutdown::powerOffAnnounced() {
  const Date now = deps_.clock->now();
  const double since = uptimeNow();
  queue_->async([self = shared_from_this(), now, since] {
    // A quit or shutdown under way seals on its own and gives the hold back when it is done.
    if (self->hasBegun()) return;
    // Bounded only by the announcement's delay, when it waits on the hold.
    self->quitSince_ = since;
    self->sealQuit(SystemQuitReason::system, now);
    self->quitSince_.reset();
    self->sealedAt_ = uptimeNow();
    self->releaseHold();
  });
}

void Shutdown::powerOffCalledOff() {
  queue_->async([self = shared_from_this()] {
    // A quit under way goes on; its end gives the hold back.
    if (self->hasBegun()) return;
    // The sealed session would let a later start resume as if the exam had closed at the announcement.
    if (std::exchange(self->sealedAt_, std::nullopt)) {
      self->quitResumable_ = false;
      if (self->services_.deleteSessionFile) self->services_.deleteSessionFile();
    }
    self->takeHold();
  });
}

void Shutdown::sessionEvent(platform::SessionEvent event) {
  switch (event) {
    case platform::SessionEvent::willSleep:
      noteAnnouncement();
      queue_->async([self = shared_from_this()] {
        self->deps_.ledger->flush();
        self->logger().flush();
        if (!self->hasBegun()) self->releaseHold();
      });
      break;
    case platform::SessionEvent::didWake:
      holdOffPowerOff();
      break;
    case platform::SessionEvent::willPowerOff:
      noteAnnouncement();
      powerOffAnnounced();
      break;
    case platform::SessionEvent::powerOffCancelled:
      powerOffCalledOff();
      break;
    default:
      break;
  }
}

void Shutdown::sendQuitKeystrokes(Date now) {
  // Whatever the reason; counts that cannot be sent are dropped without a line.
  if (!services_.input) return;
  const InputCounts counts = services_.input->drain();
  const std::string token = deps_.token->value();
  if (!deps_.exam->isWithinWindow(now) || counts.keyCount + counts.pasteCount <= 0 ||
      !Token::isValidText(token)) {
    return;
  }
  const AddKeystroke record{token, formatUpload(now), counts.keyCount, counts.pasteCount,
                            counts.windowSeconds < 2 ? 1 : counts.windowSeconds};
  const Endpoint endpoint = Endpoint::addKeystroke(record);
  (void)deps_.http->sendSensorData(endpoint, deps_.exam->verdict(*deps_.token, endpoint), std::nullopt);
}

void Shutdown::joinQuit(std::function<void()> completion, double since) {
  QV_CHECK_ON_QUEUE(*queue_);
  if (finished_) {
    mainQueue()->async(std::move(completion));
    return;
  }
  systemQuitCompletion_ = std::move(completion);
  startQuitClock(since);
  finish(deps_.network->isOnline());
}

void Shutdown::startQuitClock(double since) {
  QV_CHECK_ON_QUEUE(*queue_);
  quitSince_ = since;
  quitEnds_ = since + kQuickQuitSeconds;
}

std::optional<Shutdown::CallTime> Shutdown::callTime(double wanted, const char* what) {
  QV_CHECK_ON_QUEUE(*queue_);
  if (!quitSince_) return CallTime{wanted, wanted + 1};
  std::optional<double> end = quitEnds_;
  if (const auto announced = holdingAnnouncement(*quitSince_)) {
    const double held = *announced + services_.inhibitor->maxDelaySeconds() - kHoldMarginSeconds;
    end = end ? std::min(*end, held) : held;
  }
  if (!end) return CallTime{wanted, wanted + 1};
  const double left = *end - uptimeNow();
  if (left < kShortestCallSeconds) {
    logger().write(std::string(what) + " sendes ikke: systemets frist for lukningen er brugt",
                   LogLevel::warning);
    return std::nullopt;
  }
  const double timeout = std::min(wanted, left);
  return CallTime{timeout, std::min(timeout + 1, left)};
}

void Shutdown::sealQuit(SystemQuitReason reason, Date now) {
  QV_CHECK_ON_QUEUE(*queue_);
  // Sealed already when the power-off was announced: the session file and the notice are on their way.
  if (sealedAt_ && uptimeNow() - *sealedAt_ < kEarlySealSeconds) return;
  const auto snapshot = deps_.exam->snapshot();
  const auto state = snapshot.state();
  if (reason == SystemQuitReason::other || state == ExamContext::State::ended ||
      state == ExamContext::State::cancelledByUser) {
    quitResumable_ = false;
    return;
  }
  const bool ok = services_.saveSession && services_.saveSession(wallNow(), snapshot.calculatedEnd);
  quitResumable_ = ok;
  if (ok) sendClosingNotice(reason, now, deps_.network->isOnline());
}

void Shutdown::sendClosingNotice(SystemQuitReason reason, Date at, bool online) {
  QV_CHECK_ON_QUEUE(*queue_);
  if (reason == SystemQuitReason::other || !deps_.exam->isWithinWindow(at) ||
      services_.store->isUploadDisabled()) {
    return;
  }
  const AddNotification record{deps_.token->value(), formatUpload(at),
                               "MacOS logges ud / genstartes / slukkes", 3};
  const auto request = URLRequest::make(*deps_.settings, Endpoint::addNotification(record));
  if (!request) return;
  // Into the outbox first: it must reach the backend after the next start if it cannot go now.
  const bool saved = services_.store->save(*request);
  const auto time = online ? callTime(kQuickCallTimeout, "Besked om lukning") : std::nullopt;
  if (time && send(*request, *time)) {
    if (saved) services_.store->discard(*request);
    logger().write("Besked om lukning sendt til tilsynet", LogLevel::info);
  } else if (saved) {
    logger().write(std::string("Besked om lukning ") +
                       (online ? "nåede ikke frem" : "kan ikke sendes offline") +
                       ": gemt og sendes efter genstart",
                   LogLevel::warning);
  }
}

void Shutdown::closeQuit(std::function<void()> completion) {
  QV_CHECK_ON_QUEUE(*queue_);
  finished_ = true;
  const auto state = deps_.exam->snapshot().state();
  const bool online = deps_.network->isOnline();
  if (quitResumable_) {
    logger().write("Sessionen er gemt krypteret: startes klienten igen inden for " +
                       std::to_string(kResumeMinutes) +
                       " min., fortsætter prøven uden nyt login. Logger ikke ud",
                   LogLevel::info);
    if (online) sendFinalLog(kQuickCallTimeout);
  } else if (online && deps_.token->isValid()) {
    signOut(state == ExamContext::State::ended ? eSignOutMethod::examEnded : eSignOutMethod::userChoice,
            kQuickCallTimeout);
    sendFinalLog(kQuickCallTimeout);
  }
  endTransfers();
  const auto folder = services_.storageFolder();
  if (folder) removeLogFiles(*folder);
  deps_.ledger->flush();
  services_.defaults->suite("quorvantis", logger().warningReporter())->wipe();
  terminationApproved_.store(true);
  releaseAfterQuit();
  mainQueue()->async(std::move(completion));
}

void Shutdown::endTransfers() {
  if (!services_.endTransfers) return;
  if (!services_.endTransfers(kEndTransfersSeconds)) {
    logger().write("Ikke alle afsendelser nåede at blive gemt inden lukningen", LogLevel::warning);
  }
}

void Shutdown::releaseAfterQuit() {
  QV_CHECK_ON_QUEUE(*queue_);
  if (!services_.inhibitor) return;
  // The system stops waiting after its delay: whatever ran past it may not have been waited for.
  const auto announced = quitSince_ ? holdingAnnouncement(*quitSince_) : std::nullopt;
  const double took = announced ? uptimeNow() - *announced : 0;
  const double allowed = services_.inhibitor->maxDelaySeconds();
  if (announced && took > allowed) {
    logger().write("Lukningen varede " + std::to_string(static_cast<long long>(took)) +
                       " sek., længere end systemets frist på " +
                       std::to_string(static_cast<long long>(allowed)) + " sek.",
                   LogLevel::warning);
  }
  releaseHold();
}

void Shutdown::sendLastKeystrokes(Date now) {
  // Drained for every reason, so that no count of the last interval outlives the shutdown.
  if (!services_.input) return;
  const InputCounts counts = services_.input->drain();
  const auto total = counts.keyCount + counts.pasteCount;
  const std::string token = deps_.token->value();
  if (reason_.kind() == ShutdownReason::Kind::userQuit && deps_.exam->isWithinWindow(now) && total > 0 &&
      Token::isValidText(token)) {
    const AddKeystroke record{token, formatUpload(now), counts.keyCount, counts.pasteCount,
                              counts.windowSeconds < 2 ? 1 : counts.windowSeconds};
    const Endpoint endpoint = Endpoint::addKeystroke(record);
    (void)deps_.http->sendSensorData(endpoint, deps_.exam->verdict(*deps_.token, endpoint), std::nullopt);
  } else if (total > 0) {
    logger().write("Sidste tastetryk-interval kasseres (efter prøvens sluttid)", LogLevel::info);
  }
}

void Shutdown::showMessage(const ShutdownReason& reason) {
  ExamContext::State state = ExamContext::State::ended;
  switch (reason.kind()) {
    case ShutdownReason::Kind::heartbeat:
      state = ExamContext::State::ended;
      break;
    case ShutdownReason::Kind::userQuit:
      state = ExamContext::State::cancelledByUser;
      break;
    case ShutdownReason::Kind::examEnded:
      return;
  }
  const ExamStateSnapshot record{state, deps_.exam->snapshot()};
  NotificationCenter* center = services_.center;
  mainQueue()->async(
      [center, record] { center->post(std::string(notification::examStateDidChange), record); });
}

void Shutdown::startDrain() {
  QV_CHECK_ON_QUEUE(*queue_);
  startedAt_ = wallNow();
  uploader_ = PendingUploader::make(
      {deps_.http, services_.store, services_.logger, deps_.token, deps_.settings}, false);
  uploader_->start();
  timer_ = RepeatingTimer::start(queue_, 1, 1, 0, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void Shutdown::tick() {
  QV_CHECK_ON_QUEUE(*queue_);
  if (finished_) return;
  const double elapsed = wallNow().seconds - startedAt_.seconds;
  if (deps_.network->isOnline()) {
    if (uploader_ && uploader_->isDone()) {
      if (elapsed >= kMinimumDrainSeconds) finish(true);
    } else if (elapsed > kMaximumDrainSeconds) {
      logger().write("Gemte pakker kunne ikke afleveres på " +
                         std::to_string(static_cast<int>(kMaximumDrainSeconds / 60)) + " min.: lukker",
                     LogLevel::warning);
      finish(true);
    }
    return;
  }
  offlineSeconds_ += 1;
  if (offlineSeconds_ > kOfflineTicks) {
    logger().write("Offline ved afslutning i " + std::to_string(static_cast<long long>(offlineSeconds_)) +
                       " sek.: lukker; usendte pakker gemmes til næste login",
                   LogLevel::info);
    finish(false);
  }
}

void Shutdown::finish(bool online) {
  QV_CHECK_ON_QUEUE(*queue_);
  if (finished_) return;
  finished_ = true;
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  if (uploader_) uploader_->stop();

  if (online && deps_.token->isValid()) {
    const auto method = reason_.kind() == ShutdownReason::Kind::userQuit ? eSignOutMethod::userChoice
                                                                         : eSignOutMethod::examEnded;
    if (systemQuitCompletion_) {
      // The system is waiting: the sign-out first, and quickly.
      signOut(method, kQuickCallTimeout);
      sendFinalLog(kQuickCallTimeout);
    } else {
      sendFinalLog(kLastCallTimeout);
      signOut(method, kLastCallTimeout);
    }
  }
  endTransfers();
  removeLocalData();
  if (services_.remover) services_.remover->removeInstallation();
  if (auto completion = std::exchange(systemQuitCompletion_, nullptr)) {
    terminationApproved_.store(true);
    releaseAfterQuit();
    mainQueue()->async(std::move(completion));
    return;
  }
  mainQueue()->async([self = shared_from_this(), terminator = services_.terminator] {
    self->terminationApproved_.store(true);
    if (terminator) terminator->terminate();
  });
}

void Shutdown::signOut(eSignOutMethod method, double timeout) {
  QV_CHECK_ON_QUEUE(*queue_);
  const auto request =
      URLRequest::make(*deps_.settings, Endpoint::signOut(SignOut::make(deps_.token->value(), method, {})));
  if (!request) return;
  const std::string name = method == eSignOutMethod::userChoice ? "userChoice" : "examEnded";
  const auto bounded = callTime(timeout, "Udlogningen");
  if (!bounded) return;
  const bool delivered = send(*request, *bounded);
  logger().write("Logget ud (" + name + ")", LogLevel::info);
  if (!delivered) {
    logger().write("Udlogningen (" + name + ") nåede ikke frem til tilsynet", LogLevel::warning);
  }
}

void Shutdown::sendFinalLog(double timeout) {
  QV_CHECK_ON_QUEUE(*queue_);
  logger().write("\U0001F427 \U0001F44B Sidste log sendes", LogLevel::info);
  // Text the session-log upload could not deliver goes first, so nothing it held is lost at the end.
  std::string held = services_.takeHeldLogText ? services_.takeHeldLogText() : std::string();
  const std::string chunk = logger().getAndResetChunk();
  if (chunk.empty()) return;  // log upload is off
  if (services_.store->isUploadDisabled()) return;
  std::string text = std::move(held) + chunk;
  LogSensor::keepLastCharacters(text, LogSensor::kMaxPendingCharacters);
  const auto request = URLRequest::make(
      *deps_.settings, Endpoint::saveSessionLog(SaveSessionLog{deps_.token->value(), std::move(text), true}));
  if (!request) return;
  if (const auto bounded = callTime(timeout, "Sidste log")) (void)send(*request, *bounded);
}

bool Shutdown::send(URLRequest request, CallTime time) {
  QV_CHECK_ON_QUEUE(*queue_);
  request.timeout = time.timeout;
  struct Outcome {
    std::mutex lock;
    bool delivered = false;  // guarded by lock
    Semaphore done{0};
  };
  auto outcome = std::make_shared<Outcome>();
  (void)deps_.http->send<MessageResponse>(
      request, std::nullopt, [outcome](Result<MessageResponse, ClientError> r) {
        // Delivered only on a decoded answer or on a refusal worth no retry: a 5xx, 408, 425 or 429, an empty
        // or undecodable answer, a lost connection or a time-out may well not have been taken in.
        const bool reached = r.ok() || !HTTPClient::isRetryable(r.error());
        {
          std::lock_guard lock(outcome->lock);
          outcome->delivered = reached;
        }
        outcome->done.signal();
      });
  (void)outcome->done.wait(time.wait);
  std::lock_guard lock(outcome->lock);
  return outcome->delivered;
}

void Shutdown::removeLocalData() {
  // Ledger writes still queued would otherwise bring the defaults back after the wipe.
  deps_.ledger->flush();
  services_.defaults->suite("quorvantis", logger().warningReporter())->wipe();
  if (services_.deleteSessionFile) services_.deleteSessionFile();
  const auto folder = services_.storageFolder();
  if (!folder) return;
  // What can never be sent would otherwise keep the folder after every exam.
  (void)services_.store->removeUnsendable();
  if (services_.store->count() < 1) {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return;
  }
  logger().write("Usendte pakker gemt til næste login; sletter kun logfiler", LogLevel::info);
  removeLogFiles(*folder);
}

void Shutdown::removeLogFiles(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".log") {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace qv
