#include "outbox/Shutdown.h"

#include <cmath>
#include <string>
#include <system_error>
#include <variant>

#include "core/Formats.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/StorageFolder.h"
#include "core/Token.h"
#include "core/api/Endpoint.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequestRecords.h"
#include "core/http/HTTPClient.h"
#include "outbox/OfflineStore.h"
#include "runtime/Check.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "runtime/Semaphore.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "session/ExamStateSnapshot.h"
#include "session/LogSensor.h"

namespace qv {

std::atomic<bool> Shutdown::terminationApproved_{false};

std::shared_ptr<Shutdown> Shutdown::make(SensorDependencies dependencies, std::function<void()> stopSensors,
                                         ShutdownServices services) {
  QV_CHECK(dependencies.http && dependencies.exam && dependencies.network && services.store,
           "Shutdown needs the client, the exam, the network and the outbox");
  return std::shared_ptr<Shutdown>(new Shutdown(std::move(dependencies), std::move(stopSensors), std::move(services)));
}

Shutdown::Shutdown(SensorDependencies dependencies, std::function<void()> stopSensors, ShutdownServices services)
    : deps_(std::move(dependencies)),
      stopSensors_(std::move(stopSensors)),
      services_(std::move(services)),
      queue_(SerialQueue::make(std::string(kQueueLabel))),
      startedAt_(wallNow()) {}

bool Shutdown::terminationApproved() {
  return terminationApproved_.load();
}

void Shutdown::setOnBegin(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  onBegin_ = std::move(hook);
}

LoggerUtil& Shutdown::logger() const {
  return services_.logger ? *services_.logger : qv::log();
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
  const Date now = deps_.clock ? deps_.clock->now() : wallNow();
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

void Shutdown::sendLastKeystrokes(Date now) {
  // Drained for every reason, so that no count of the last interval outlives the shutdown.
  if (!services_.input) return;
  const InputCounts counts = services_.input->drain();
  const auto total = counts.keyCount + counts.pasteCount;
  const std::string token = Token::shared().value();
  if (reason_.kind() == ShutdownReason::Kind::userQuit && deps_.exam->isWithinWindow(now) && total > 0 &&
      Token::isValidText(token)) {
    const AddKeystroke record{token, formatUpload(now), counts.keyCount, counts.pasteCount,
                              counts.windowSeconds < 2 ? 1 : counts.windowSeconds};
    if (const auto request = URLRequest::make(Endpoint::addKeystroke(record))) {
      (void)deps_.http->sendSensorData(*request, std::nullopt);
    }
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
  NotificationCenter* center = services_.center ? services_.center : &NotificationCenter::shared();
  mainQueue()->async([center, record] { center->post(std::string(notification::examStateDidChange), record); });
}

void Shutdown::startDrain() {
  QV_CHECK_ON_QUEUE(*queue_);
  startedAt_ = wallNow();
  uploader_ = PendingUploader::make({deps_.http, services_.store, services_.logger, nullptr}, false);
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

  if (online && Token::shared().isValid()) {
    const auto method = reason_.kind() == ShutdownReason::Kind::userQuit ? eSignOutMethod::userChoice
                                                                           : eSignOutMethod::examEnded;
    sendFinalLog(kLastCallTimeout);
    signOut(method, kLastCallTimeout);
  }
  removeLocalData();
  if (services_.remover) services_.remover->removeInstallation();
  mainQueue()->async([terminator = services_.terminator] {
    terminationApproved_.store(true);
    if (terminator) terminator->terminate();
  });
}

void Shutdown::signOut(eSignOutMethod method, double timeout) {
  QV_CHECK_ON_QUEUE(*queue_);
  const auto request = URLRequest::make(Endpoint::signOut(SignOut::make(method, {})));
  if (!request) return;
  (void)send(*request, timeout);
  logger().write(std::string("Logget ud (") +
                     (method == eSignOutMethod::userChoice ? "userChoice" : "examEnded") + ")",
                 LogLevel::info);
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
  const auto request =
      URLRequest::make(Endpoint::saveSessionLog(SaveSessionLog{Token::shared().value(), std::move(text), true}));
  if (!request) return;
  (void)send(*request, timeout);
}

bool Shutdown::send(URLRequest request, double timeout) {
  QV_CHECK_ON_QUEUE(*queue_);
  request.timeout = timeout;
  struct Outcome {
    std::mutex lock;
    bool delivered = false;  // guarded by lock
    Semaphore done{0};
  };
  auto outcome = std::make_shared<Outcome>();
  (void)deps_.http->send<MessageResponse>(request, std::nullopt, [outcome](Result<MessageResponse, ClientError> r) {
    // No connection or a time-out: the backend never saw it. Any answer, even a refusal, reached it.
    bool reached = true;
    if (!r.ok()) {
      const auto& error = r.error();
      const auto* other = std::get_if<OtherError>(&error);
      reached = !std::holds_alternative<URLError>(error) && !(other && other->domain == URLError::kDomain);
    }
    {
      std::lock_guard lock(outcome->lock);
      outcome->delivered = reached;
    }
    outcome->done.signal();
  });
  (void)outcome->done.wait(timeout + 1);
  std::lock_guard lock(outcome->lock);
  return outcome->delivered;
}

void Shutdown::removeLocalData() {
  // Ledger writes still queued would otherwise bring the defaults back after the wipe.
  BaseSensor::flushLastActivity();
  DefaultsSuite::make("quorvantis")->wipe();
  if (services_.deleteSessionFile) services_.deleteSessionFile();
  const auto folder = services_.storageFolder ? services_.storageFolder() : storageURL();
  if (!folder) return;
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
