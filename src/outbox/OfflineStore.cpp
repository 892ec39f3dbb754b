#include "outbox/OfflineStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/Formats.h"
#include "core/LogSafe.h"
#include "core/LoggerUtil.h"
#include "core/Settings.h"
#include "core/StorageFolder.h"
#include "core/Token.h"
#include "core/api/Base64.h"
#include "outbox/OutboxFileFormat.h"
#include "outbox/OutboxFolder.h"
#include "platform/HardwareIdentifier.h"
#include "runtime/Ascii.h"
#include "runtime/Clock.h"
#include "runtime/DurableFile.h"
#include "runtime/Fatal.h"
#include "runtime/UniqueFd.h"

namespace qv {
namespace {

constexpr std::string_view kRefusedInBatch =
    " har TimeStamp uden for prøvetiden og slettes uden at blive sendt";

std::optional<std::string> callName(const URLRequest& request) {
  if (!request.url) return std::nullopt;
  return request.lastPathComponent();
}

}  // namespace

const std::vector<std::string>& OfflineStore::dataEndpoints() {
  static const std::vector<std::string> names = {"AddScreenShot",  "AddClipboard", "AddFrontApp",
                                                 "AddProcess",     "AddAdapter",   "AddKeystroke",
                                                 "AddNotification"};
  return names;
}

OfflineStore::~OfflineStore() {
  // Saves handed over and not yet written finish while the store is whole.
  if (!io_->isCurrent()) io_->sync([] {});
}

OfflineStore::OfflineStore(Dependencies dependencies)
    : deps_(std::move(dependencies)), io_(SerialQueue::make(std::string(kQueueLabel))) {
  QV_CHECK(static_cast<bool>(deps_.makeKey), "OfflineStore needs a key");
  QV_CHECK(deps_.token != nullptr, "OfflineStore needs the session token");
  QV_CHECK(deps_.logger != nullptr, "OfflineStore needs the log");
  QV_CHECK(deps_.window != nullptr, "OfflineStore needs the exam's window");
  if (!deps_.folder) deps_.folder = defaultFolder;
  if (!deps_.writer) deps_.writer = OutboxFileWriter::durable();
}

std::function<SealingKey()> OfflineStore::machineKey(const Settings& settings,
                                                     std::shared_ptr<platform::HardwareIdentifier> hardware) {
  return [text = settings.outboxKeyText, fallback = settings.outboxKeyFallbackText, hardware] {
    return deriveSealingKey(text, hardware ? hardware->platformUUID() : std::nullopt, fallback);
  };
}

std::optional<std::filesystem::path> OfflineStore::defaultFolder() {
  return storageURL();
}

const SealingKey& OfflineStore::key() const {
  std::call_once(keyOnce_, [this] { key_ = deps_.makeKey(); });
  return key_;
}

LoggerUtil& OfflineStore::logger() const {
  return *deps_.logger;  // checked at construction
}

const Token& OfflineStore::token() const {
  return *deps_.token;
}

std::optional<std::filesystem::path> OfflineStore::folder() const {
  return deps_.folder();
}

// ---- switches

bool OfflineStore::isDisabled() const {
  std::lock_guard guard(lock_);
  return disabled_;
}

void OfflineStore::setOfflineFilesDisabled(bool disabled) {
  std::lock_guard guard(lock_);
  disabled_ = disabled;
}

bool OfflineStore::isUploadDisabled() const {
  std::lock_guard guard(lock_);
  return uploadDisabled_;
}

void OfflineStore::setUploadDisabled(bool disabled) {
  std::lock_guard guard(lock_);
  uploadDisabled_ = disabled;
}

// ---- names, time stamps, replay

std::optional<std::string> OfflineStore::canonicalEndpoint(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const std::string wanted = lowered(*name);
  for (const auto& candidate : dataEndpoints()) {
    if (lowered(candidate) == wanted) return candidate;
  }
  return std::nullopt;
}

std::optional<Date> OfflineStore::timestamp(std::string_view body) {
  return BodyFacts::of(body).timestamp;
}

BodyFacts OfflineStore::factsOf(const URLRequest& request) {
  if (request.facts) return {request.facts->token, BodyFacts::timestampFrom(request.facts->timestamp)};
  return request.body ? BodyFacts::of(request.body->view()) : BodyFacts{};
}

std::optional<URLRequest> OfflineStore::makeRequest(const Settings& settings, std::string_view endpoint,
                                                    std::string body) {
  const auto canonical = canonicalEndpoint(endpoint);
  if (!canonical) return std::nullopt;
  URLRequest request;
  request.url = settings.backendBaseUrl + "/mac/api/" + *canonical;
  request.method = "POST";
  request.cachePolicy = URLRequest::CachePolicy::useProtocolCachePolicy;
  request.setHeader("Authorization",
                    "Basic " + base64Encode(settings.clientUser + ":" + settings.clientPassword));
  request.setHeader("Content-Type", "application/json");
  request.setHeader("Accept", "application/json");
  request.body = std::move(body);
  request.timeout = 30;
  return request;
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
  if (!canonicalEndpoint(name) || !facts.token) return true;
  const Token& current = token();
  if (!current.isValid() || current.value() != *facts.token) return true;
  if (!facts.timestamp) return true;
  return deps_.window->admits(*facts.timestamp);
}

bool OfflineStore::isAllowedByExamWindow(std::string_view endpoint, const ExamWindowFacts& facts) const {
  if (!canonicalEndpoint(endpoint)) return true;
  return admits(endpoint, BodyFacts{facts.token, BodyFacts::timestampFrom(facts.timestamp)});
}

// ---- the index

std::optional<std::filesystem::path> OfflineStore::indexedFolder() {
  QV_CHECK_ON_QUEUE(*io_);
  auto where = folder();
  if (!indexed_ || where != indexFolder_) relist(where);
  return where;
}

void OfflineStore::relist(const std::optional<std::filesystem::path>& where) {
  // What was learnt about a file that is still there, unchanged, is kept.
  auto known = std::move(entries_);
  entries_.clear();
  order_.clear();
  indexed_ = true;
  indexFolder_ = where;
  legacyFiles_ = legacyMigrated_ ? outbox_folder::legacyFileCount(where) : 0;
  if (!where) return;
  for (const auto& file : outbox_folder::listedFiles(*where, outbox_format::kExtension)) {
    const std::string name = file.path.filename().string();
    indexFile(name, file.status);
    const auto before = known.find(name);
    if (before == known.end() || before->second.size != file.status.size ||
        before->second.created != file.status.created) {
      continue;
    }
    auto& entry = entries_[name];
    entry.unreadableSince = before->second.unreadableSince;
    entry.endpoint = std::move(before->second.endpoint);
    entry.facts = std::move(before->second.facts);
  }
}

void OfflineStore::indexFile(const std::string& name, const outbox_folder::FileStatus& status) {
  unindex(name);
  IndexEntry entry;
  entry.created = status.created;
  entry.size = status.size;
  // No creation date sorts as the distant past; equal dates keep the order in which files were found.
  entry.order = {status.created.value_or(Date::distantPast()).seconds, sequence_++};
  order_.emplace(entry.order, name);
  entries_.emplace(name, std::move(entry));
}

void OfflineStore::unindex(const std::string& name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::optional<OfflinePackage> OfflineStore::readIndexed(const std::string& name) {
  if (!indexFolder_) return std::nullopt;
  const std::filesystem::path file = *indexFolder_ / name;
  auto package = read(file);
  const auto status = outbox_folder::fileStatus(file);
  if (!status || !status->regular) {
    unindex(name);  // deleted by the rules, or gone
    return std::nullopt;
  }
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    indexFile(name, *status);
    it = entries_.find(name);
  }
  if (!package) {
    if (!it->second.unreadableSince) it->second.unreadableSince = wallNow();
    it->second.endpoint.reset();
    return std::nullopt;
  }
  it->second.unreadableSince.reset();
  it->second.endpoint = package->endpoint;
  it->second.facts = *package->facts;
  return package;
}

bool OfflineStore::waitsAsUnreadable(const IndexEntry& entry) const {
  const Date now = wallNow();
  return entry.unreadableSince && !(entry.created.value_or(now) < now - kExpirySeconds);
}

bool OfflineStore::keepsKnown(const std::string& name, std::string_view windowRefusal) {
  const auto& entry = entries_.at(name);
  const std::filesystem::path file = *indexFolder_ / name;
  if (isExpired(entry.facts, entry.created)) {
    logger().write(
        "Offline: " + *entry.endpoint + " er ældre end " + std::to_string(kExpiryDays) + " dage og kasseres",
        LogLevel::info, 0);
    (void)outbox_folder::removeFile(file);
    unindex(name);
    return false;
  }
  if (!windowRefusal.empty() && !admits(*entry.endpoint, entry.facts)) {
    logger().write("Offline: " + *entry.endpoint + std::string(windowRefusal), LogLevel::warning, 0);
    (void)outbox_folder::removeFile(file);
    unindex(name);
    return false;
  }
  return true;
}

// ---- saving and discarding

std::optional<OfflineStore::Admitted> OfflineStore::admitted(const URLRequest& request) const {
  const auto canonical = canonicalEndpoint(callName(request));
  if (!canonical || !request.body) return std::nullopt;
  if (isDisabled()) {
    logger().write("Offline-filer er slået fra (DisableOfflineFiles): " + *canonical + " gemmes ikke",
                   LogLevel::info, 0);
    return std::nullopt;
  }
  // Taken once: the window rule and the index both use them.
  BodyFacts facts = factsOf(request);
  if (!admits(*canonical, facts)) {
    logger().write("Offline: " + *canonical + " har TimeStamp uden for prøvetiden og gemmes ikke",
                   LogLevel::warning, 0);
    return std::nullopt;
  }
  return Admitted{*canonical, std::move(facts)};
}

bool OfflineStore::save(const URLRequest& request) {
  const auto admission = admitted(request);
  if (!admission) return false;
  return io_->syncResult([&] { return write(admission->endpoint, request.body->view(), admission->facts); });
}

void OfflineStore::saveLater(URLRequest request, std::function<void(bool stored)> done) {
  // Decided now, while the switches and the exam window are those of the moment the send failed (a quit
  // may wipe the window right after); only the disk work waits for the queue.
  auto admission = admitted(request);
  if (!admission) {
    if (done) done(false);
    return;
  }
  const std::size_t bytes = request.body->size();
  if (pendingBytes_.fetch_add(bytes) + bytes > deps_.maxPendingBytes) {
    // The disk keeps up with nothing: hold no more in memory, wait for this write like save() does.
    bool stored = false;
    io_->sync([&] { stored = write(admission->endpoint, request.body->view(), admission->facts); });
    pendingBytes_ -= bytes;
    if (done) done(stored);
    return;
  }
  io_->async(
      [this, bytes, request = std::move(request), admission = std::move(*admission), done = std::move(done)] {
        const bool stored = write(admission.endpoint, request.body->view(), admission.facts);
        pendingBytes_ -= bytes;
        if (done) done(stored);
      });
}

bool OfflineStore::drain(double seconds) {
  return io_->drain(seconds);
}

void OfflineStore::discard(const URLRequest& request) {
  const auto canonical = canonicalEndpoint(callName(request));
  if (!canonical || !request.body) return;
  io_->sync([&] {
    const auto where = indexedFolder();
    if (!where) return;
    const std::string name = fileName(*canonical, request.body->view());
    (void)outbox_folder::removeFile(*where / name);
    unindex(name);
  });
}

bool OfflineStore::isStoredAs(const std::filesystem::path& file, const std::string& endpoint,
                              std::string_view body) {
  auto bytes = outbox_folder::readBounded(file, kMaxFileBytes);
  if (!bytes) return false;
  const auto stored = outbox_format::open(key(), std::move(bytes.value()));
  return stored && stored->endpoint == endpoint && stored->body == body;
}

bool OfflineStore::write(const std::string& endpoint, std::string_view body, const BodyFacts& facts) {
  QV_CHECK_ON_QUEUE(*io_);
  auto fail = [&](const std::string& reason) {
    logger().write("Offline: " + endpoint + " kunne ikke gemmes (" + reason + ")", LogLevel::warning, 0);
    return false;
  };
  const auto where = indexedFolder();
  if (!where) return fail("ingen lagermappe");
  const std::string name = fileName(endpoint, body);
  const std::filesystem::path file = *where / name;
  auto remember = [&] {
    if (const auto status = outbox_folder::fileStatus(file); status && status->regular) {
      if (!entries_.contains(name) || entries_[name].size != status->size) indexFile(name, *status);
      auto& entry = entries_[name];
      entry.unreadableSince.reset();
      entry.endpoint = endpoint;
      entry.facts = facts;
    }
    return true;
  };
  // An existing file that does not open as this request (damaged, or sealed elsewhere) is replaced:
  // it cannot be sent as it is, and the new one carries the same request. One this process wrote or read
  // is taken as it is: its name is the digest of the request.
  if (const auto status = outbox_folder::fileStatus(file); status && status->regular) {
    const auto known = entries_.find(name);
    if (known != entries_.end() && known->second.endpoint == endpoint && known->second.size == status->size)
      return true;
    if (isStoredAs(file, endpoint, body)) return remember();
  }

  std::error_code error;
  std::filesystem::create_directories(*where, error);
  if (error) return fail(error.message());
  const auto bytes = outbox_format::seal(key(), endpoint, body);
  if (!bytes) return fail("kryptering mislykkedes");
  if (bytes->size() > kMaxFileBytes) return fail("for stor");
  const auto written = deps_.writer->write(file, *bytes);
  if (!written) {
    // A step after the rename (the folder's sync) can fail with the file already in place: the request
    // is stored then, only less safe from a power cut, and will be sent like any other.
    if (!isStoredAs(file, endpoint, body)) return fail(written.error());
    logger().write("Offline: " + endpoint + " gemt, men ikke sikret på disken (" + written.error() + ")",
                   LogLevel::warning, 0);
  }
  logger().write("Offline: " + endpoint + " gemt krypteret til senere afsendelse", LogLevel::info, 0);
  // A new file sorts by its own creation, after those already there.
  unindex(name);
  return remember();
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

std::vector<OfflinePackage> OfflineStore::claimOldest(std::size_t limit,
                                                      const std::set<std::string>& excluding) {
  std::vector<OfflinePackage> batch;
  const auto where = indexedFolder();
  if (!where) return batch;
  int unreadable = 0;
  for (auto it = order_.begin(); it != order_.end() && batch.size() < limit;) {
    const std::string name = it->second;
    ++it;  // what follows may drop this entry
    if (excluding.count(name) != 0 || claimed_.count(name) != 0) continue;
    const IndexEntry& entry = entries_.at(name);
    if (waitsAsUnreadable(entry)) {
      struct stat info {};
      if (::lstat((*where / name).c_str(), &info) == 0) {
        ++unreadable;
      } else {
        unindex(name);
      }
      continue;
    }
    // The body is read here only to learn the file's facts; it is read again when its chunk is sent.
    if (!entry.endpoint && !readIndexed(name)) {
      if (entries_.contains(name)) ++unreadable;
      continue;
    }
    if (!keepsKnown(name, kRefusedInBatch)) continue;
    const IndexEntry& known = entries_.at(name);
    claimed_.insert(name);
    batch.push_back(OfflinePackage{*known.endpoint, {}, *where / name, known.facts});
  }
  if (unreadable > 0 && unreadable != lastUnreadable_) {
    logger().write(
        "Offline: " + std::to_string(unreadable) + " gemte filer kunne ikke læses og bliver liggende",
        LogLevel::warning, 0);
  }
  lastUnreadable_ = unreadable;
  return batch;
}

std::vector<OfflinePackage> OfflineStore::withBodies(std::vector<OfflinePackage> claimed) {
  std::vector<OfflinePackage> loaded;
  for (auto& package : claimed) {
    if (!package.fileURL) continue;
    const std::string name = package.fileURL->filename().string();
    auto read = readIndexed(name);
    if (!read || !keepsKnown(name, kRefusedInBatch)) {
      claimed_.erase(name);
      continue;
    }
    loaded.push_back(std::move(*read));
  }
  return loaded;
}

std::vector<OfflinePackage> OfflineStore::claimBatch(std::size_t limit,
                                                     const std::set<std::string>& excluding) {
  return io_->syncResult([&] { return claimOldest(limit, excluding); });
}

std::vector<OfflinePackage> OfflineStore::loadBodies(std::vector<OfflinePackage> claimed) {
  return io_->syncResult([&] { return withBodies(std::move(claimed)); });
}

std::vector<OfflinePackage> OfflineStore::loadBatch(std::size_t limit,
                                                    const std::set<std::string>& excluding) {
  return io_->syncResult([&] {
    std::vector<OfflinePackage> batch;
    // A file that fails between the choice and its reading is not chosen again: the walk ends.
    while (batch.size() < limit) {
      auto claimed = claimOldest(limit - batch.size(), excluding);
      if (claimed.empty()) break;
      const std::size_t chosen = claimed.size();
      auto loaded = withBodies(std::move(claimed));
      const bool complete = loaded.size() == chosen;
      for (auto& package : loaded) batch.push_back(std::move(package));
      if (complete) break;
    }
    return batch;
  });
}

void OfflineStore::unclaim(const OfflinePackage& package, bool deleteFile) {
  if (!package.fileURL) return;
  io_->sync([&] {
    const std::string name = package.fileURL->filename().string();
    if (deleteFile) {
      (void)outbox_folder::removeFile(*package.fileURL);
      if (indexFolder_ && package.fileURL->parent_path() == *indexFolder_) unindex(name);
    }
    claimed_.erase(name);
  });
}

void OfflineStore::remove(const OfflinePackage& package) {
  unclaim(package, true);
}

void OfflineStore::release(const OfflinePackage& package) {
  unclaim(package, false);
}

bool OfflineStore::hasClaims() {
  return io_->syncResult([&] { return !claimed_.empty(); });
}

std::size_t OfflineStore::count() {
  return io_->syncResult([&] {
    const auto where = indexedFolder();
    return entries_.size() + (legacyMigrated_ ? legacyFiles_ : outbox_folder::legacyFileCount(where));
  });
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
      std::string what;
      if (S_ISREG(info.st_mode)) {
        // A readable request stays for the next sign-in; read() itself drops expired and unknown ones.
        const auto known = entries_.find(name);
        if (known != entries_.end() && known->second.endpoint) {
          if (keepsKnown(name, {})) continue;
        } else if (readIndexed(name)) {
          continue;
        }
        if (::fstatat(root.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        what = "kan ikke læses";
      } else if (S_ISLNK(info.st_mode)) {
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
