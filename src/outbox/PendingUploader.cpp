#include "outbox/PendingUploader.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "core/LoggerUtil.h"
#include "core/Token.h"
#include "core/api/MessageResponse.h"
#include "core/http/HTTPClient.h"
#include "outbox/OfflineStore.h"
#include "outbox/ReplayRequest.h"
#include "runtime/Fatal.h"

namespace qv {

// What the requests of one round achieved; their completions run on the HTTP callback queue.
struct PendingUploader::Tally {
  std::mutex lock;  // guards the rest
  int handled = 0;
  int accepted = 0;
  std::vector<std::int64_t> resultCodes;
  int earlier = 0;
  int failed = 0;
};

std::shared_ptr<PendingUploader> PendingUploader::make(Dependencies dependencies, bool singleRound) {
  QV_CHECK(dependencies.http && dependencies.store && dependencies.token && dependencies.settings,
           "PendingUploader needs a client, a store, the token and the settings");
  return std::shared_ptr<PendingUploader>(new PendingUploader(std::move(dependencies), singleRound));
}

PendingUploader::PendingUploader(Dependencies dependencies, bool singleRound)
    : deps_(std::move(dependencies)),
      singleRound_(singleRound),
      queue_(SerialQueue::make(std::string(kQueueLabel))) {
  QV_CHECK(deps_.logger != nullptr, "the pending uploader needs the log");
}

double PendingUploader::backoffSeconds(int streak) {
  if (streak < 1) streak = 1;
  if (streak > 5) return 60;
  return std::min(5.0 * std::ldexp(1.0, streak - 1), 60.0);
}

void PendingUploader::start() {
  {
    std::lock_guard lock(lock_);
    if (running_) return;
    done_ = false;
    stopped_ = false;
    running_ = true;
  }
  queue_->async([self = shared_from_this()] { self->round(); });
}

void PendingUploader::stop() {
  std::lock_guard lock(lock_);
  stopped_ = true;
}

bool PendingUploader::isRunning() const {
  std::lock_guard lock(lock_);
  return running_;
}

bool PendingUploader::isDone() const {
  std::lock_guard lock(lock_);
  return done_;
}

bool PendingUploader::isStopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

void PendingUploader::finish() {
  std::lock_guard lock(lock_);
  running_ = false;
  done_ = true;
}

LoggerUtil& PendingUploader::logger() const {
  return *deps_.logger;  // checked at construction
}

const Token& PendingUploader::token() const {
  return *deps_.token;
}

void PendingUploader::round() {
  QV_CHECK_ON_QUEUE(*queue_);
  if (isStopped()) return finish();
  if (deps_.store->isUploadDisabled()) {
    logger().write("Gemte pakker sendes ikke: skolen har slået dataafsendelse fra (DisableClientUpload)",
                   LogLevel::info);
    return finish();
  }
  // Asked before the batch is taken: claims given back in between then show up in the batch, and a
  // stopped outbox sensor makes no new ones.
  const bool claimedElsewhere = !singleRound_ && deps_.store->hasClaims();
  // The choice is made at once; the bodies are read a chunk at a time, so a round holds few of them.
  const auto batch = deps_.store->claimBatch(kBatchLimit, {});
  if (batch.empty()) {
    if (!claimedElsewhere) return finish();
    // Another round still holds stored requests; what it gives back is ours to send.
    (void)queue_->asyncAfter(kClaimWaitSeconds, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->round();
    });
    return;
  }
  logger().write("Gemte pakker: sender " + std::to_string(batch.size()) + " (højst " +
                     std::to_string(kBatchLimit) + " ad gangen)",
                 LogLevel::info);

  auto tally = std::make_shared<Tally>();
  auto roundGroup = std::make_shared<Group>();
  std::size_t next = 0;
  while (next < batch.size()) {
    if (isStopped()) break;
    auto chunk = std::make_shared<Group>();
    const std::size_t end = std::min(next + kChunkSize, batch.size());
    std::vector<OfflinePackage> claimed(batch.begin() + static_cast<std::ptrdiff_t>(next),
                                        batch.begin() + static_cast<std::ptrdiff_t>(end));
    next = end;
    for (auto& package : deps_.store->loadBodies(std::move(claimed)))
      send(std::move(package), tally, roundGroup, chunk);
    // A chunk that outlasts the wait goes on in the background; its completions still count.
    (void)chunk->wait(kChunkWaitSeconds);
  }
  // Left early: what was not sent stays stored for a later round.
  for (std::size_t i = next; i < batch.size(); ++i) deps_.store->release(batch[i]);

  roundGroup->notify(queue_, [self = shared_from_this(), tally] { self->roundEnded(tally); });
}

void PendingUploader::send(OfflinePackage package, const std::shared_ptr<Tally>& tally,
                           const std::shared_ptr<Group>& round, const std::shared_ptr<Group>& chunk) {
  // The body moves into the request; the completion keeps only the package's name, file and facts.
  const auto request = replayRequest(*deps_.settings, package.endpoint, std::move(package.body));
  package.body.clear();
  if (!request) {
    deps_.store->remove(package);
    return;
  }
  round->enter();
  chunk->enter();
  const bool earlier = package.isFromEarlierSession(token());
  deps_.http->send<MessageResponse>(*request, std::nullopt,
                                    [store = deps_.store, logger = &logger(), package, earlier, tally, round,
                                     chunk](Result<MessageResponse, ClientError> outcome) {
                                      if (!outcome.ok()) {
                                        const bool retryable = HTTPClient::isRetryable(outcome.error());
                                        if (retryable) {
                                          store->release(package);
                                        } else {
                                          logger->write("Gemt pakke " + package.endpoint + " afvist (" +
                                                            errorDescription(outcome.error()) + "), slettes",
                                                        LogLevel::warning);
                                          store->remove(package);
                                        }
                                        std::lock_guard lock(tally->lock);
                                        (retryable ? tally->failed : tally->handled) += 1;
                                      } else {
                                        store->remove(package);
                                        std::lock_guard lock(tally->lock);
                                        tally->handled += 1;
                                        const auto result = outcome.value().result;
                                        if (result != 0) {
                                          tally->resultCodes.push_back(result);
                                        } else {
                                          tally->accepted += 1;
                                        }
                                        if (earlier) tally->earlier += 1;
                                      }
                                      chunk->leave();
                                      round->leave();
                                    });
}

void PendingUploader::roundEnded(const std::shared_ptr<Tally>& tally) {
  QV_CHECK_ON_QUEUE(*queue_);
  int handled = 0;
  int failed = 0;
  {
    std::lock_guard lock(tally->lock);
    handled = tally->handled;
    failed = tally->failed;
    const auto answered = tally->accepted + static_cast<int>(tally->resultCodes.size());
    if (answered >= 1) {
      std::string rejected;
      if (!tally->resultCodes.empty()) {
        const std::set<std::int64_t> distinct(tally->resultCodes.begin(), tally->resultCodes.end());
        std::string codes;
        for (const auto code : distinct) codes += (codes.empty() ? "" : "/") + std::to_string(code);
        rejected =
            ", afvist af API'et: " + std::to_string(tally->resultCodes.size()) + " (Result " + codes + ")";
      }
      logger().write("Gemte pakker: " + std::to_string(tally->accepted) + " modtaget" + rejected + "; " +
                         std::to_string(tally->earlier) + " var fra en tidligere prøve",
                     tally->resultCodes.empty() ? LogLevel::info : LogLevel::warning);
    }
  }
  if (isStopped()) return finish();
  if (handled < 1) {
    ++failureStreak_;
    if (singleRound_) return finish();
    const double delay = backoffSeconds(failureStreak_);
    logger().write("Gemte pakker: " + std::to_string(failed) + " fejlede, prøver igen om " +
                       std::to_string(static_cast<long long>(delay)) + " sek.",
                   LogLevel::warning);
    // Held weakly: an owner that lets the uploader go ends its retries.
    (void)queue_->asyncAfter(delay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->round();
    });
    return;
  }
  failureStreak_ = 0;
  if (singleRound_) return finish();
  round();
}

}  // namespace qv
