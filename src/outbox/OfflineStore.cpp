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
#include "outbox/JsonMember.h"
#include "outbox/OutboxFileFormat.h"
#include "outbox/OutboxFolder.h"
#include "platform/HardwareIdentifier.h"
#include "runtime/Ascii.h"
#include "runtime/Check.h"
#include "runtime/Clock.h"
#include "runtime/DurableFile.h"
#include "runtime/UniqueFd.h"

namespace qv {
namespace {

std::optional<Date> timestampIn(const nlohmann::json& object);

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

OfflineStore::OfflineStore(Dependencies dependencies)
    : deps_(std::move(dependencies)), io_(SerialQueue::make(std::string(kQueueLabel))) {
  QV_CHECK(static_cast<bool>(deps_.makeKey), "OfflineStore needs a key");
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
  return deps_.logger ? *deps_.logger : LoggerUtil::shared();
}

const Token& OfflineStore::token() const {
  return deps_.token ? *deps_.token : Token::shared();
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

void OfflineStore::setWindowCheck(std::function<bool(Date)> check) {
  std::lock_guard guard(lock_);
  windowCheck_ = std::move(check);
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
  return timestampIn(nlohmann::json::parse(body, nullptr, false));
}

namespace {

std::optional<Date> timestampIn(const nlohmann::json& object) {
  const auto* member = jsonMember(object, "TimeStamp");
  if (!member) member = jsonMember(object, "Timestamp");
  if (!member || !member->is_string()) return std::nullopt;
  std::string text = member->get<std::string>();
  std::replace(text.begin(), text.end(), ' ', 'T');
  return parseUploadTimestamp(text);
}

}  // namespace

std::optional<URLRequest> OfflineStore::makeRequest(std::string_view endpoint, std::string body) {
  const auto canonical = canonicalEndpoint(endpoint);
  if (!canonical) return std::nullopt;
  const Settings& settings = Settings::current();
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

bool OfflineStore::admits(std::optional<std::string_view> name,
                          const std::optional<ExamWindowFacts>& facts) const {
  if (!canonicalEndpoint(name) || !facts) return true;
  const Token& current = token();
  if (!current.isValid() || current.value() != facts->token) return true;
  std::string text = facts->timestamp;
  std::replace(text.begin(), text.end(), ' ', 'T');
  const auto stamp = parseUploadTimestamp(text);
  if (!stamp) return true;
  std::function<bool(Date)> check;
  {
    std::lock_guard guard(lock_);
    check = windowCheck_;
  }
  return !check || check(*stamp);
}

bool OfflineStore::admits(std::optional<std::string_view> name,
                          const std::optional<std::string>& body) const {
  if (!canonicalEndpoint(name) || !body) return true;
  return admits(name, examWindowFactsIn(*body));
}

bool OfflineStore::isAllowedByExamWindow(const URLRequest& request) const {
  const auto name = callName(request);
  return admits(name ? std::optional<std::string_view>(*name) : std::nullopt, request.examWindowFacts());
}

// ---- saving and discarding

bool OfflineStore::save(const URLRequest& request) {
  const auto canonical = canonicalEndpoint(callName(request));
  if (!canonical || !request.body) return false;
  if (isDisabled()) {
    logger().write("Offline-filer er slået fra (DisableOfflineFiles): " + *canonical + " gemmes ikke",
                   LogLevel::info, 0);
    return false;
  }
  if (!isAllowedByExamWindow(request)) {
    logger().write("Offline: " + *canonical + " har TimeStamp uden for prøvetiden og gemmes ikke",
                   LogLevel::warning, 0);
    return false;
  }
  return io_->syncResult([&] { return write(*canonical, request.body->str()); });
}

void OfflineStore::discard(const URLRequest& request) {
  const auto canonical = canonicalEndpoint(callName(request));
  if (!canonical || !request.body) return;
  io_->sync([&] {
    if (const auto where = folder())
      (void)outbox_folder::removeFile(*where / fileName(*canonical, request.body->view()));
  });
}

bool OfflineStore::isStoredAs(const std::filesystem::path& file, const std::string& endpoint,
                              const std::string& body) {
  auto bytes = outbox_folder::readBounded(file, kMaxFileBytes);
  if (!bytes) return false;
  const auto stored = outbox_format::open(key(), bytes.value());
  return stored && stored->endpoint == endpoint && stored->body == body;
}

bool OfflineStore::write(const std::string& endpoint, const std::string& body) {
  QV_CHECK_ON_QUEUE(*io_);
  const auto where = folder();
  if (!where) return false;
  const std::filesystem::path file = *where / fileName(endpoint, body);
  std::error_code error;
  // An existing file that does not open as this request (damaged, or sealed elsewhere) is replaced:
  // it cannot be sent as it is, and the new one carries the same request.
  if (std::filesystem::exists(file, error) && isStoredAs(file, endpoint, body)) return true;

  auto fail = [&](const std::string& reason) {
    logger().write("Offline: " + endpoint + " kunne ikke gemmes (" + reason + ")", LogLevel::warning, 0);
    return false;
  };
  std::filesystem::create_directories(*where, error);
  if (error) return fail(error.message());
  const auto bytes = outbox_format::seal(key(), StoredRequest{endpoint, body});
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
  return true;
}

// ---- reading

bool OfflineStore::isExpired(std::string_view body, const std::filesystem::path& file) const {
  const Date now = wallNow();
  const Date cutoff = now - kExpirySeconds;
  Date date = now;
  if (const auto stamp = timestamp(body)) {
    date = *stamp;
  } else if (const auto created = outbox_folder::creationDate(file)) {
    date = *created;
  }
  return date < cutoff;
}

std::optional<OfflinePackage> OfflineStore::read(const std::filesystem::path& file) {
  QV_CHECK_ON_QUEUE(*io_);
  std::optional<StoredRequest> stored;
  if (auto bytes = outbox_folder::readBounded(file, kMaxFileBytes))
    stored = outbox_format::open(key(), bytes.value());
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
  if (isExpired(stored->body, file)) {
    logger().write(
        "Offline: " + *canonical + " er ældre end " + std::to_string(kExpiryDays) + " dage og kasseres",
        LogLevel::info, 0);
    (void)outbox_folder::removeFile(file);
    return std::nullopt;
  }
  return OfflinePackage{*canonical, std::move(stored->body), file};
}

std::vector<OfflinePackage> OfflineStore::loadBatch(std::size_t limit,
                                                    const std::set<std::string>& excluding) {
  return io_->syncResult([&] {
    std::vector<OfflinePackage> batch;
    int unreadable = 0;
    for (const auto& file : outbox_folder::sortedFiles(folder(), outbox_format::kExtension)) {
      if (batch.size() >= limit) break;
      const std::string name = file.filename().string();
      if (excluding.count(name) != 0 || claimed_.count(name) != 0) continue;
      auto package = read(file);
      if (!package) {
        std::error_code error;
        if (std::filesystem::exists(file, error)) ++unreadable;
        continue;
      }
      if (!admits(package->endpoint, package->body)) {
        logger().write("Offline: " + package->endpoint +
                           " har TimeStamp uden for prøvetiden og slettes uden at blive sendt",
                       LogLevel::warning, 0);
        (void)outbox_folder::removeFile(file);
        continue;
      }
      claimed_.insert(name);
      batch.push_back(std::move(*package));
    }
    if (unreadable > 0 && unreadable != lastUnreadable_) {
      logger().write(
          "Offline: " + std::to_string(unreadable) + " gemte filer kunne ikke læses og bliver liggende",
          LogLevel::warning, 0);
    }
    lastUnreadable_ = unreadable;
    return batch;
  });
}

void OfflineStore::unclaim(const OfflinePackage& package, bool deleteFile) {
  if (!package.fileURL) return;
  io_->sync([&] {
    if (deleteFile) (void)outbox_folder::removeFile(*package.fileURL);
    claimed_.erase(package.fileURL->filename().string());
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
    const auto where = folder();
    return outbox_folder::sortedFiles(where, outbox_format::kExtension).size() +
           outbox_folder::sortedFiles(where, "dat").size() + outbox_folder::legacyOutboxFiles(where).size();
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
        if (read(*where / name)) continue;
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
    for (const auto& file : outbox_folder::sortedFiles(folder(), outbox_format::kExtension)) {
      const auto package = read(file);
      if (!package || !makeRequest(package->endpoint, package->body)) continue;
      if (admits(package->endpoint, package->body)) continue;
      (void)outbox_folder::removeFile(file);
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
