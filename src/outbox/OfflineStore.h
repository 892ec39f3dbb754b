#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/api/URLRequest.h"
#include "core/http/OutboxSink.h"
#include "outbox/BodyFacts.h"
#include "outbox/OfflinePackage.h"
#include "outbox/OutboxAdmission.h"
#include "outbox/OutboxCrypto.h"
#include "outbox/OutboxFileWriter.h"
#include "outbox/OutboxFolder.h"
#include "runtime/Date.h"
#include "runtime/SerialQueue.h"
#include "session/ExamWindow.h"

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
// Every file operation, and every use of the index, the claimed names and the unreadable count, runs on
// the `io` queue; the public operations block their caller until that work has run, except saveLater(),
// remove() and release(), which hand their work over and return; later operations run after it. What may
// be stored, and the two switches, are the admission's (OutboxAdmission), which never touches a file.
//
// The outbox files are indexed in memory (name, creation, size, unreadable since, and once a file has been
// read or written here its name and body facts): built by one listing of the folder on first use, kept by
// the store's own saves and deletions, and listed afresh only when the folder changes and at the end of the
// exam (removeUnsendable()). So counting and choosing the oldest requests touch no file; a file put into the
// folder by other means is found at the next launch or at the end of the exam. A file that cannot be read
// is not read again until the 30-day rule applies to it (the key is fixed for the life of the process).
class OfflineStore final : public OutboxSink {
 public:
  static constexpr std::size_t kMaxPendingBytes = 64 * 1024 * 1024;

  struct Dependencies {
    // Required: the storage folder, asked at every operation; none means nothing can be stored or found.
    std::function<std::optional<std::filesystem::path>()> folder;
    // Builds the sealing key; called once, on first use.
    std::function<SealingKey()> makeKey;
    // Null: the durable writer.
    std::shared_ptr<OutboxFileWriter> writer;
    // Bodies saveLater() may hold in memory while they wait for the disk.
    std::size_t maxPendingBytes = kMaxPendingBytes;
    // Required.
    LoggerUtil* logger = nullptr;
    // The session token; required.
    std::shared_ptr<const Token> token;
    // The exam's window, asked for the records of the current session; required.
    std::shared_ptr<const ExamWindow> window;
  };

  // The calls that may be stored, by canonical name, in this order.
  static const std::vector<std::string>& dataEndpoints();
  static constexpr std::string_view kQueueLabel = "dk.quorvantis.offline.io";
  static constexpr double kExpirySeconds = 2592000;  // 30 days
  static constexpr int kExpiryDays = 30;
  // No outbox or legacy file larger than this is read; a request that would make a larger file is refused.
  static constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

  explicit OfflineStore(Dependencies dependencies);
  // Lets the saves already handed over finish.
  ~OfflineStore() override;
  OfflineStore(const OfflineStore&) = delete;
  OfflineStore& operator=(const OfflineStore&) = delete;

  // The key from the deployment settings' two texts and the machine's UUID.
  static std::function<SealingKey()> machineKey(const Settings& settings,
                                                std::shared_ptr<platform::HardwareIdentifier> hardware);

  // The two switches.
  bool isDisabled() const;
  void setOfflineFilesDisabled(bool disabled) override;
  bool isUploadDisabled() const override;
  void setUploadDisabled(bool disabled) override;

  // True when the request is in the outbox afterwards (written now, or there already). Waits for `io`.
  bool save(const URLRequest& request);
  // save() without waiting: whether the request may be stored is decided at once (a refusal is logged and
  // passed to `done` then); the writing, its log line and `done` follow on `io`. While more than
  // maxPendingBytes wait there (a stalled disk), the caller waits for its own write instead.
  void saveLater(URLRequest request, std::function<void(bool stored)> done = {}) override;
  // The bytes of the saves handed over and not yet written.
  std::size_t pendingBytes() const { return pendingBytes_.load(); }
  // Waits until the saves handed over so far are written, at most `seconds` of uptime; true when they are.
  bool drain(double seconds);
  // Deletes the file that save() would write for this request; silent.
  void discard(const URLRequest& request);
  // Up to `limit` stored requests, oldest first, each claimed for the caller until remove() or release().
  std::vector<OfflinePackage> loadBatch(std::size_t limit, const std::set<std::string>& excluding);
  // The same choice without the bodies, which loadBodies() reads later, a few at a time.
  std::vector<OfflinePackage> claimBatch(std::size_t limit, const std::set<std::string>& excluding);
  // The claimed packages with their bodies read. One that can no longer be read or sent (gone, damaged,
  // expired or refused by the window meanwhile) is dropped by the same rules as a batch and un-claimed.
  std::vector<OfflinePackage> loadBodies(std::vector<OfflinePackage> claimed);
  // Deletes the claimed file, or gives it back; both return at once and run on `io` in turn.
  void remove(const OfflinePackage& package);
  void release(const OfflinePackage& package);
  // Some stored request is claimed by a round and not yet removed or released.
  bool hasClaims();
  // Outbox files plus legacy files not yet converted.
  std::size_t count();
  // At the end of the exam: deletes every "*.qvoff" entry of the storage folder that is no regular file (a
  // link, FIFO or folder of that name), each with a line, and applies the read rules to the files (expired
  // and unknown requests go, as do unreadable files older than 30 days). A younger file that cannot be
  // read stays and is counted, so it keeps the folder. Links are removed, never followed. Returns how
  // many entries that are no regular file went.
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

  // replayRequest(): the replay request for a stored call, to the settings' backend with their credential;
  // none when `endpoint` has no canonical name.
  static std::optional<URLRequest> makeRequest(const Settings& settings, std::string_view endpoint,
                                               std::string body);
  static std::optional<std::string> canonicalEndpoint(std::optional<std::string_view> name);
  // The "TimeStamp" (else "Timestamp") inside a JSON body.
  static std::optional<Date> timestamp(std::string_view body);
  // The facts the exam-window rule reads from a request (carried beside it, else taken from its body).
  static BodyFacts factsOf(const URLRequest& request);

  // The combined AES-GCM layout under this store's key, shared with the session file.
  std::optional<std::string> seal(std::string_view plaintext) const;
  std::optional<std::string> open(std::string_view box) const;

  // The file name a request is stored under.
  static std::string fileName(std::string_view endpoint, std::string_view body);

 private:
  struct IndexEntry {
    std::optional<Date> created;
    std::uint64_t size = 0;
    std::pair<double, std::uint64_t> order;  // its key in order_
    std::optional<Date> unreadableSince;
    // Known once the file has been read or written by this process.
    std::optional<std::string> endpoint;
    BodyFacts facts;
  };

  // These run on io_.
  bool write(const std::string& endpoint, std::string_view body, const BodyFacts& facts);
  std::optional<OfflinePackage> read(const std::filesystem::path& file);
  bool isExpired(const BodyFacts& facts, std::optional<Date> created) const;
  bool isStoredAs(const std::filesystem::path& file, const std::string& endpoint, std::string_view body);
  // The storage folder with the index made for it (listed when it is new); none without a folder.
  std::optional<std::filesystem::path> indexedFolder();
  void relist(const std::optional<std::filesystem::path>& where);
  void indexFile(const std::string& name, const outbox_folder::FileStatus& status);
  void unindex(const std::string& name);
  // read() of an indexed file, keeping the index: drops what read() deleted, marks what it could not read,
  // notes the facts of what it read.
  std::optional<OfflinePackage> readIndexed(const std::string& name);
  // An unreadable file is read again only once the 30-day rule applies to it.
  bool waitsAsUnreadable(const IndexEntry& entry) const;
  // Applies the expiry rule to a known entry and, when `windowRefusal` (the end of the line that reports a
  // refusal) is not empty, the window rule; deletes the file when one refuses it. True when it stays.
  bool keepsKnown(const std::string& name, std::string_view windowRefusal);
  std::vector<OfflinePackage> claimOldest(std::size_t limit, const std::set<std::string>& excluding);
  std::vector<OfflinePackage> withBodies(std::vector<OfflinePackage> claimed);
  void unclaim(const OfflinePackage& package, bool deleteFile);
  enum class LegacyOutcome { converted, discarded, kept };
  LegacyOutcome convertLegacy(const std::filesystem::path& file, const std::optional<std::string>& url,
                              const std::optional<std::string>& body);

  bool admits(std::optional<std::string_view> callName, const BodyFacts& facts) const;
  const SealingKey& key() const;
  LoggerUtil& logger() const;
  std::optional<std::filesystem::path> folder() const;

  Dependencies deps_;
  OutboxAdmission admission_;
  std::shared_ptr<SerialQueue> io_;
  std::atomic<std::size_t> pendingBytes_{0};  // bodies handed to saveLater() and not yet written

  mutable std::once_flag keyOnce_;
  mutable SealingKey key_{};  // written once under keyOnce_

  std::set<std::string> claimed_;  // io_ only
  int lastUnreadable_ = 0;         // io_ only

  // The index, io_ only.
  bool indexed_ = false;
  std::optional<std::filesystem::path> indexFolder_;
  std::unordered_map<std::string, IndexEntry> entries_;
  std::map<std::pair<double, std::uint64_t>, std::string> order_;  // creation, then listing or save order
  std::uint64_t sequence_ = 0;
  // Legacy files are listed for the count until the launch's migration has settled them.
  bool legacyMigrated_ = false;
  std::size_t legacyFiles_ = 0;
};

}  // namespace qv
