#include <sys/stat.h>

#include "core/LoggerUtil.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxFolder.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"

// The index of the outbox files and the claims of upload rounds.
namespace qv {
namespace {

constexpr std::string_view kRefusedInBatch =
    " har TimeStamp uden for prøvetiden og slettes uden at blive sendt";

}  // namespace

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
// ---- claims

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
  // Handed over like a save: the caller is mostly the HTTP callback queue, which must not wait behind a
  // write. The claim holds until this has run, and every later choice runs after it on io_.
  io_->async([this, file = *package.fileURL, deleteFile] {
    const std::string name = file.filename().string();
    if (deleteFile) {
      (void)outbox_folder::removeFile(file);
      if (indexFolder_ && file.parent_path() == *indexFolder_) unindex(name);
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

}  // namespace qv
