#include "outbox/OfflineStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/Formats.h"
#include "core/LogSafe.h"
#include "core/LoggerUtil.h"
#include "core/Settings.h"
#include "core/Token.h"
#include "outbox/OutboxFileFormat.h"
#include "outbox/OutboxFolder.h"
#include "outbox/ReplayRequest.h"
#include "platform/HardwareIdentifier.h"
#include "runtime/Ascii.h"
#include "runtime/Clock.h"
#include "runtime/DurableFile.h"
#include "runtime/Fatal.h"
#include "runtime/UniqueFd.h"

namespace qv {

const std::vector<std::string>& OfflineStore::dataEndpoints() {
  return OutboxAdmission::dataEndpoints();
}

OfflineStore::~OfflineStore() {
  // Saves handed over and not yet written finish while the store is whole.
  if (!io_->isCurrent()) io_->sync([] {});
}

OfflineStore::OfflineStore(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      admission_({deps_.logger, deps_.token, deps_.window}),
      io_(SerialQueue::make(std::string(kQueueLabel))) {
  QV_CHECK(static_cast<bool>(deps_.makeKey), "OfflineStore needs a key");
  QV_CHECK(static_cast<bool>(deps_.folder), "OfflineStore needs its folder");
  if (!deps_.writer) deps_.writer = OutboxFileWriter::durable();
}

std::function<SealingKey()> OfflineStore::machineKey(const Settings& settings,
                                                     std::shared_ptr<platform::HardwareIdentifier> hardware) {
  return [text = settings.outboxKeyText, fallback = settings.outboxKeyFallbackText, hardware] {
    return deriveSealingKey(text, hardware ? hardware->platformUUID() : std::nullopt, fallback);
  };
}

const SealingKey& OfflineStore::key() const {
  std::call_once(keyOnce_, [this] { key_ = deps_.makeKey(); });
  return key_;
}

LoggerUtil& OfflineStore::logger() const {
  return *deps_.logger;  // checked at construction
}

std::optional<std::filesystem::path> OfflineStore::folder() const {
  return deps_.folder();
}

// ---- switches

bool OfflineStore::isDisabled() const {
  return admission_.isDisabled();
}

void OfflineStore::setOfflineFilesDisabled(bool disabled) {
  admission_.setOfflineFilesDisabled(disabled);
}

bool OfflineStore::isUploadDisabled() const {
  return admission_.isUploadDisabled();
}

void OfflineStore::setUploadDisabled(bool disabled) {
  admission_.setUploadDisabled(disabled);
}

// ---- names, time stamps, replay

std::optional<std::string> OfflineStore::canonicalEndpoint(std::optional<std::string_view> name) {
  return OutboxAdmission::canonicalEndpoint(name);
}

std::optional<Date> OfflineStore::timestamp(std::string_view body) {
  return BodyFacts::of(body).timestamp;
}

BodyFacts OfflineStore::factsOf(const URLRequest& request) {
  return OutboxAdmission::factsOf(request);
}

std::optional<URLRequest> OfflineStore::makeRequest(const Settings& settings, std::string_view endpoint,
                                                    std::string body) {
  return replayRequest(settings, endpoint, std::move(body));
}

std::string OfflineStore::fileName(std::string_view endpoint, std::string_view body) {
  return outbox_format::fileName(endpoint, body);
}

std::optional<std::string> OfflineStore::seal(std::string_view plaintext) const {
  return sealBox(key(), plaintext);
}

std::optional<std::string> OfflineStore::open(std::string_view box) const {
  return openBox(key(), box);
}
// ---- the exam-window rule

bool OfflineStore::admits(std::optional<std::string_view> name, const BodyFacts& facts) const {
  return admission_.admits(name, facts);
}

// ---- reading

bool OfflineStore::isExpired(const BodyFacts& facts, std::optional<Date> created) const {
  const Date now = wallNow();
  const Date cutoff = now - kExpirySeconds;
  const Date date = facts.timestamp ? *facts.timestamp : created.value_or(now);
  return date < cutoff;
}

std::optional<OfflinePackage> OfflineStore::read(const std::filesystem::path& file) {
  QV_CHECK_ON_QUEUE(*io_);
  std::optional<StoredRequest> stored;
  if (auto bytes = outbox_folder::readBounded(file, kMaxFileBytes))
    stored = outbox_format::open(key(), std::move(bytes.value()));
  if (!stored) {
    const Date now = wallNow();
    // A file that cannot be read stays (it may be a key or system problem that passes) until it is old.
    if (outbox_folder::creationDate(file).value_or(now) < now - kExpirySeconds) {
      logger().write("Offline: en gammel fil kunne ikke læses og slettes", LogLevel::warning, 0);
      (void)outbox_folder::removeFile(file);
    }
    return std::nullopt;
  }
  const auto canonical = canonicalEndpoint(stored->endpoint);
  if (!canonical) {
    (void)outbox_folder::removeFile(file);
    return std::nullopt;
  }
  BodyFacts facts = BodyFacts::of(stored->body);
  if (isExpired(facts, outbox_folder::creationDate(file))) {
    logger().write(
        "Offline: " + *canonical + " er ældre end " + std::to_string(kExpiryDays) + " dage og kasseres",
        LogLevel::info, 0);
    (void)outbox_folder::removeFile(file);
    return std::nullopt;
  }
  return OfflinePackage{*canonical, std::move(stored->body), file, std::move(facts)};
}

void OfflineStore::sweepTemporaryFiles() {
  io_->sync([&] {
    const auto where = folder();
    if (!where) return;
    const Date now = wallNow();
    int removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(*where, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!isDurableWriteTemporary(name)) continue;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      const Date written = Date::fromUnix(static_cast<double>(info.st_mtim.tv_sec) +
                                          static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
      if (now.seconds - written.seconds <= kTemporaryFileSeconds) continue;
      if (outbox_folder::removeFile(it->path())) ++removed;
    }
    if (removed > 0) {
      logger().write("Offline: " + std::to_string(removed) + " efterladte midlertidige filer er slettet",
                     LogLevel::info, 0);
    }
  });
}

int OfflineStore::removeUnsendable() {
  return io_->syncResult([&] {
    const auto where = folder();
    // The end of the exam lists the folder afresh: files put there by other means join the index here.
    relist(where);
    if (!where) return 0;
    UniqueFd root(::open(where->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return 0;
    const auto names = outbox_folder::entryNames(root.get(), outbox_folder::kMaxRemovalEntries);
    if (!names) return 0;
    int removed = 0;
    for (const auto& name : *names) {
      if (std::filesystem::path(name).extension() != "." + std::string(outbox_format::kExtension)) continue;
      struct stat info {};
      if (::fstatat(root.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(info.st_mode)) {
        // A readable request stays for the next sign-in; read() itself drops expired and unknown ones. One
        // that cannot be read stays too, and keeps the folder, until the 30-day rule deletes it: it may
        // be sealed on another machine or held back by its permissions, and become readable again.
        const auto known = entries_.find(name);
        if (known != entries_.end() && known->second.endpoint) {
          (void)keepsKnown(name, {});
        } else if (known == entries_.end() || !waitsAsUnreadable(known->second)) {
          (void)readIndexed(name);
        }
        continue;
      }
      std::string what;
      if (S_ISLNK(info.st_mode)) {
        what = "er en henvisning";
      } else if (S_ISDIR(info.st_mode)) {
        what = "er en mappe";
      } else {
        what = "er ikke en almindelig fil";
      }
      const std::string line = "Offline: " + LogSafe::escaped(name) + " " + what;
      std::string error;
      if (outbox_folder::removeEntryAt(root.get(), name, error)) {
        unindex(name);
        logger().write(line + " og slettes ved afslutningen", LogLevel::warning, 0);
        ++removed;
      } else {
        logger().write(line + " og kunne ikke slettes (" + error + ")", LogLevel::warning, 0);
      }
    }
    return removed;
  });
}

int OfflineStore::removeOutsideExamWindow() {
  const int removed = io_->syncResult([&] {
    int count = 0;
    const auto where = indexedFolder();
    if (!where) return count;
    std::vector<std::string> names;
    names.reserve(order_.size());
    for (const auto& entry : order_) names.push_back(entry.second);
    for (const auto& name : names) {
      const auto it = entries_.find(name);
      if (it == entries_.end() || waitsAsUnreadable(it->second)) continue;
      if (!it->second.endpoint && !readIndexed(name)) continue;
      if (!keepsKnown(name, {})) continue;
      const auto& entry = entries_.at(name);
      if (admits(*entry.endpoint, entry.facts)) continue;
      (void)outbox_folder::removeFile(*where / name);
      unindex(name);
      ++count;
    }
    return count;
  });
  if (removed > 0) {
    logger().write("Prøvetiden er ændret: " + std::to_string(removed) +
                       " gemte pakker uden for det nye vindue er slettet",
                   LogLevel::warning, 0);
  }
  return removed;
}

}  // namespace qv
