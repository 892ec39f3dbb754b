#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/URLRequest.h"
#include "core/http/OutboxSink.h"
#include "outbox/OfflinePackage.h"
#include "outbox/OutboxCrypto.h"
#include "outbox/OutboxFileWriter.h"
#include "runtime/Date.h"
#include "runtime/SerialQueue.h"

namespace qv {

class LoggerUtil;
class Token;
struct Settings;
namespace platform {
class HardwareIdentifier;
}

// The offline outbox: one encrypted file per monitoring request that could not be delivered, kept in the
// storage folder until an upload round replays it. Files are sealed with a key bound to this machine.
//
// Every file operation, and every use of the claimed names and the unreadable count, runs on the `io`
// queue; the public operations block their caller until that work has run. The three switches are
// guarded by their own lock, never held while a file is touched or the window test runs.
class OfflineStore final : public OutboxSink {
 public:
  struct Dependencies {
    // The storage folder, asked at every operation; none means nothing can be stored or found.
    std::function<std::optional<std::filesystem::path>()> folder;
    // Builds the sealing key; called once, on first use.
    std::function<SealingKey()> makeKey;
    // Null: the durable writer.
    std::shared_ptr<OutboxFileWriter> writer;
    // Null: the process log.
    LoggerUtil* logger = nullptr;
    // Null: the process's session token.
    const Token* token = nullptr;
  };

  // The calls that may be stored, by canonical name, in this order.
  static const std::vector<std::string>& dataEndpoints();
  static constexpr std::string_view kQueueLabel = "dk.quorvantis.offline.io";
  static constexpr double kExpirySeconds = 2592000;  // 30 days
  static constexpr int kExpiryDays = 30;
  // No outbox or legacy file larger than this is read; a request that would make a larger file is refused.
  static constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

  explicit OfflineStore(Dependencies dependencies);

  // The key from the deployment settings' two texts and the machine's UUID.
  static std::function<SealingKey()> machineKey(const Settings& settings,
                                                std::shared_ptr<platform::HardwareIdentifier> hardware);
  // The process's storage folder (storageURL()).
  static std::optional<std::filesystem::path> defaultFolder();

  // The three switches. An empty window check means none is installed.
  bool isDisabled() const;
  void setOfflineFilesDisabled(bool disabled) override;
  bool isUploadDisabled() const override;
  void setUploadDisabled(bool disabled) override;
  void setWindowCheck(std::function<bool(Date)> check);

  // False only for a request of the current session whose time stamp the installed window test refuses.
  bool isAllowedByExamWindow(const URLRequest& request) const override;
  // True when the request is in the outbox afterwards (written now, or there already).
  bool save(const URLRequest& request) override;
  // Deletes the file that save() would write for this request; silent.
  void discard(const URLRequest& request);
  // Up to `limit` stored requests, oldest first, each claimed for the caller until remove() or release().
  std::vector<OfflinePackage> loadBatch(std::size_t limit, const std::set<std::string>& excluding);
  void remove(const OfflinePackage& package);
  void release(const OfflinePackage& package);
  // Some stored request is claimed by a round and not yet removed or released.
  bool hasClaims();
  // Outbox files plus legacy files not yet converted.
  std::size_t count();
  // At the end of the exam: deletes every "*.qvoff" entry of the storage folder that can never be sent (a
  // file that cannot be read or opened, a link, FIFO or folder of that name), each with a line, so that
  // only sendable requests keep the folder. Links are removed, never followed. Returns how many went.
  int removeUnsendable();
  // Deletes the stored requests the current window no longer admits (claimed ones too); returns how many.
  int removeOutsideExamWindow();
  // Converts or discards every legacy outbox file, once at launch.
  void migrateLegacyFiles();
  // Deletes the hidden temporary files of writes that a crash interrupted, once at launch: those directly
  // in the storage folder, older than kTemporaryFileSeconds (younger ones may belong to a write still
  // under way in another process). Links and folders are left alone.
  void sweepTemporaryFiles();
  static constexpr double kTemporaryFileSeconds = 3600;

  // The replay request for a stored call; none when `endpoint` has no canonical name.
  static std::optional<URLRequest> makeRequest(std::string_view endpoint, std::string body);
  static std::optional<std::string> canonicalEndpoint(std::optional<std::string_view> name);
  // The "TimeStamp" (else "Timestamp") inside a JSON body.
  static std::optional<Date> timestamp(std::string_view body);

  // The combined AES-GCM layout under this store's key, shared with the session file.
  std::optional<std::string> seal(std::string_view plaintext) const;
  std::optional<std::string> open(std::string_view box) const;

  // The file name a request is stored under.
  static std::string fileName(std::string_view endpoint, std::string_view body);

 private:
  // These run on io_.
  bool write(const std::string& endpoint, const std::string& body);
  std::optional<OfflinePackage> read(const std::filesystem::path& file);
  bool isExpired(std::string_view body, const std::filesystem::path& file) const;
  bool isStoredAs(const std::filesystem::path& file, const std::string& endpoint, const std::string& body);
  void unclaim(const OfflinePackage& package, bool deleteFile);
  enum class LegacyOutcome { converted, discarded, kept };
  LegacyOutcome convertLegacy(const std::filesystem::path& file, const std::optional<std::string>& url,
                              const std::optional<std::string>& body);

  bool admits(std::optional<std::string_view> callName, const std::optional<ExamWindowFacts>& facts) const;
  bool admits(std::optional<std::string_view> callName, const std::optional<std::string>& body) const;
  const SealingKey& key() const;
  LoggerUtil& logger() const;
  const Token& token() const;
  std::optional<std::filesystem::path> folder() const;

  Dependencies deps_;
  std::shared_ptr<SerialQueue> io_;

  mutable std::once_flag keyOnce_;
  mutable SealingKey key_{};  // written once under keyOnce_

  mutable std::mutex lock_;  // guards the three switches
  bool disabled_ = false;
  bool uploadDisabled_ = false;
  std::function<bool(Date)> windowCheck_;

  std::set<std::string> claimed_;  // io_ only
  int lastUnreadable_ = 0;         // io_ only
};

}  // namespace qv
