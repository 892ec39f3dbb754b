#include "platform/linux/ProgramIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/linux/ProcFiles.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::identity {
namespace {

constexpr std::size_t kMaxPackagedFiles = 500000;
constexpr std::size_t kMaxDigests = 64;
constexpr std::size_t kMaxAnswers = 1024;

// A packaged file that only the trusted owner can have put there or changed.
bool trustedProgram(const struct stat& info, uid_t owner) {
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 &&
         info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd openProgram(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

}  // namespace

ProgramIdentityIndex::ProgramIdentityIndex(packages::PackageDesktopIndex& packages, Options options)
    : packages_(packages), options_(options) {}

std::optional<std::string> ProgramIdentityIndex::desktopIDOf(std::int64_t pid,
                                                             const std::filesystem::path& proc) {
  const auto path = procfs::executablePath(pid, proc);
  if (!path) return std::nullopt;
  const bool ownNamespace = !procfs::inOtherMountNamespace(pid, proc);
  const UniqueFd fd(open((proc / std::to_string(pid) / "exe").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // A program that may be run but not read: only where it lies can tell.
    return ownNamespace ? packages_.desktopIDFor(*path) : std::nullopt;
  }
  return desktopIDOfFile(fd.get(), *path, ownNamespace);
}

std::optional<std::string> ProgramIdentityIndex::desktopIDOfFile(int fd, const std::string& path,
                                                                 bool ownNamespace) {
  const auto key = content::keyOf(fd);
  if (!key) return std::nullopt;
  if (auto id = packages_.desktopIDFor(path)) {
    struct stat there {};
    if (ownNamespace ||
        (stat(path.c_str(), &there) == 0 && there.st_dev == key->device && there.st_ino == key->inode)) {
      return id;
    }
  }
  std::lock_guard lock(mutex_);
  refresh();
  const auto known = answers_.find(*key);
  std::optional<std::string> packaged;
  if (known != answers_.end()) {
    packaged = known->second;
  } else {
    packaged = packagedPathOf(fd, *key);
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_.emplace(*key, packaged);
  }
  if (!packaged) return std::nullopt;
  return packages_.desktopIDFor(*packaged);
}

void ProgramIdentityIndex::refresh() {
  auto files = packages_.filesIfNewerThan(generation_);
  if (!files) return;
  std::vector<Program> programs;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byInode;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> bySizeAndBuildID;
  std::map<content::FileKey, std::string> buildIDs;
  if (files->size() > kMaxPackagedFiles) files->resize(kMaxPackagedFiles);
  for (auto& path : *files) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !trustedProgram(info, options_.trustedOwner)) continue;
    const UniqueFd fd = openProgram(path);
    const auto key = fd ? content::keyOf(fd.get()) : std::nullopt;
    if (!key || key->device != static_cast<std::uint64_t>(info.st_dev) ||
        key->inode != static_cast<std::uint64_t>(info.st_ino)) {
      continue;
    }
    std::optional<std::string> id;
    if (const auto old = buildIDs_.find(*key); old != buildIDs_.end()) {
      id = old->second;
    } else if (content::isElf(fd.get())) {
      id = content::buildID(fd.get()).value_or("");
    }
    if (!id) continue;  // a script: never the program a process runs
    const std::size_t index = programs.size();
    byInode.emplace(std::pair{key->device, key->inode}, index);
    bySizeAndBuildID[{key->size, *id}].push_back(index);
    buildIDs.emplace(*key, *id);
    programs.push_back({std::move(path), *key});
  }
  programs_ = std::move(programs);
  byInode_ = std::move(byInode);
  bySizeAndBuildID_ = std::move(bySizeAndBuildID);
  buildIDs_ = std::move(buildIDs);
  answers_.clear();
}

std::optional<std::string> ProgramIdentityIndex::packagedPathOf(int fd, const content::FileKey& key) {
  // The packaged file itself, under another name.
  if (const auto same = byInode_.find({key.device, key.inode}); same != byInode_.end()) {
    return programs_[same->second].path;
  }
  if (!content::isElf(fd)) return std::nullopt;
  const auto candidates = bySizeAndBuildID_.find({key.size, content::buildID(fd).value_or("")});
  if (candidates == bySizeAndBuildID_.end()) return std::nullopt;
  for (const std::size_t index : candidates->second) {
    if (sameContent(fd, key, programs_[index])) return programs_[index].path;
  }
  return std::nullopt;
}

bool ProgramIdentityIndex::sameContent(int fd, const content::FileKey& key, const Program& program) {
  const UniqueFd theirs = openProgram(program.path);
  // Compared as it is now: its change time moves with a new link or mode, not only with new content.
  const auto now = theirs ? content::keyOf(theirs.get()) : std::nullopt;
  if (!now || now->device != program.key.device || now->inode != program.key.inode) return false;
  const auto packaged = digestOf(theirs.get(), *now);
  if (!packaged) return false;
  const auto digest = digestOf(fd, key);
  return digest && *digest == *packaged;
}

std::optional<content::Digest> ProgramIdentityIndex::digestOf(int fd, const content::FileKey& key) {
  if (const auto known = digests_.find(key); known != digests_.end()) return known->second;
  auto digest = content::sha256(fd, key.size, options_.digestLimit);
  // The file may have changed while it was read: then this answer is kept under no key.
  if (content::keyOf(fd) != key) return std::nullopt;
  if (digests_.size() >= kMaxDigests) digests_.clear();
  digests_.emplace(key, digest);
  return digest;
}

}  // namespace qv::platform::identity
