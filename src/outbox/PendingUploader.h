#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "outbox/OfflinePackage.h"
#include "runtime/Group.h"
#include "runtime/SerialQueue.h"

namespace qv {

class HTTPClient;
class LoggerUtil;
class OfflineStore;
class Token;
struct Settings;

// Replays what the offline outbox holds. A round claims the oldest stored requests, sends them a chunk
// at a time, deletes each one the backend answered or finally refused and releases each one whose send
// may succeed later. A single-round uploader stops after each round; otherwise rounds follow each other
// (with a growing pause after rounds that achieved nothing) until the outbox is empty, with no request
// claimed by another round, or it is stopped.
class PendingUploader : public std::enable_shared_from_this<PendingUploader> {
 public:
  static constexpr std::size_t kBatchLimit = 25;
  static constexpr std::size_t kChunkSize = 5;
  static constexpr double kChunkWaitSeconds = 120;
  // A multi-round uploader that finds only requests another round has claimed looks again this soon.
  static constexpr double kClaimWaitSeconds = 1;
  static constexpr std::string_view kQueueLabel = "dk.quorvantis.PendingUploader";

  struct Dependencies {
    std::shared_ptr<HTTPClient> http;
    std::shared_ptr<OfflineStore> store;
    // Required.
    LoggerUtil* logger = nullptr;
    // The session token; required.
    std::shared_ptr<const Token> token;
    // Where and as whom the stored calls are sent; required.
    std::shared_ptr<const Settings> settings;
  };

  static std::shared_ptr<PendingUploader> make(Dependencies dependencies, bool singleRound);

  PendingUploader(const PendingUploader&) = delete;
  PendingUploader& operator=(const PendingUploader&) = delete;

  // Starts uploading unless a round is running or scheduled.
  void start();
  // No further chunk is sent; requests already sent still complete and are handled.
  void stop();
  // A round is in progress or scheduled.
  bool isRunning() const;
  // The last round has ended and none is scheduled. A multi-round uploader gets there only when stopped,
  // when uploads are switched off, or when the outbox held nothing, claimed by another round or not.
  bool isDone() const;

  // The pause after `streak` rounds in a row that achieved nothing: 5, 10, 20, 40, then 60 seconds.
  static double backoffSeconds(int streak);

 private:
  struct Tally;

  PendingUploader(Dependencies dependencies, bool singleRound);

  // These run on queue_.
  void round();
  void roundEnded(const std::shared_ptr<Tally>& tally);
  void finish();
  void send(OfflinePackage package, const std::shared_ptr<Tally>& tally, const std::shared_ptr<Group>& round,
            const std::shared_ptr<Group>& chunk);

  bool isStopped() const;
  LoggerUtil& logger() const;
  const Token& token() const;

  const Dependencies deps_;
  const bool singleRound_;
  const std::shared_ptr<SerialQueue> queue_;

  mutable std::mutex lock_;  // guards the three flags
  bool stopped_ = false;
  bool running_ = false;
  bool done_ = false;

  int failureStreak_ = 0;  // queue_ only
};

}  // namespace qv
