#include "platform/linux/ProgramIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "platform/linux/ProcFiles.h"
#include "runtime/Clock.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::identity {
namespace {

constexpr std::size_t kMaxPackagedFiles = 500000;
constexpr std::size_t kMaxDigests = 64;
constexpr std::size_t kMaxAnswers = 1024;

constexpr double kLookAgainAfter = 60;

// Where the system's desktop entries' programs are looked for when they give a bare name.
constexpr std::array<std::string_view, 6> kSystemProgramFolders = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The file a desktop entry's program names, links followed; none when it names no system program.
std::optional<std::string> systemProgramPath(const std::string& program) {
  std::filesystem::path path;
  if (program.starts_with('/')) {
    path = program;
  } else if (!program.empty() && program.find('/') == std::string::npos) {
    for (const std::string_view folder : kSystemProgramFolders) {
      const auto candidate = std::filesystem::path(folder) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  if (path.empty()) return std::nullopt;
  std::error_code error;
  auto real = std::filesystem::canonical(path, error).string();
  if (error) return std::nullopt;
  // The system's own folders hold the packages' programs, interpreters and launchers among them (an
  // entry that starts "env" or "python3" names no application of its own): only a program installed
  // elsewhere is known by the entry that starts it.
  const bool systemFolder = (real.starts_with("/usr/") && !real.starts_with("/usr/local/")) ||
                            real.starts_with("/bin/") || real.starts_with("/sbin/") ||
                            real.starts_with("/lib");
  if (systemFolder) return std::nullopt;
  return real;
}

// A known file that only the trusted owner can have put there or changed.
bool trustedProgram(const struct stat& info, uid_t owner) {
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 &&
         info.st_uid == owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd openProgram(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
}

}  // namespace

ProgramIdentityIndex::ProgramIdentityIndex(packages::PackageDesktopIndex& packages,
                                           desktop::DesktopEntryIndex* entries, Options options)
    : packages_(packages), entries_(entries), options_(options) {}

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
  if (const auto known = answers_.find(*key); known != answers_.end()) return known->second;
  const auto program = programOf(fd, *key);
  auto id = program ? idOf(programs_[*program]) : std::nullopt;
  if (answers_.size() >= kMaxAnswers) answers_.clear();
  answers_.emplace(*key, id);
  return id;
}

std::optional<std::string> ProgramIdentityIndex::idOf(const Program& program) {
  if (!program.entryID.empty()) return program.entryID;
  return packages_.desktopIDFor(program.path);
}

void ProgramIdentityIndex::refresh() {
  bool changed = false;
  if (auto files = packages_.filesIfNewerThan(generation_)) {
    if (files->size() > kMaxPackagedFiles) files->resize(kMaxPackagedFiles);
    packagedFiles_ = std::move(*files);
    changed = true;
  }
  const double now = uptimeNow();
  if (entries_ && (!entriesReadAt_ || now - *entriesReadAt_ >= kLookAgainAfter)) {
    entriesReadAt_ = now;
    auto named = entries_->programs();
    if (named != entryPrograms_) {
      entryPrograms_ = std::move(named);
      changed = true;
    }
  }
  if (!changed) return;

  std::vector<Program> programs;
  std::map<content::FileKey, std::string> buildIDs;
  for (const auto& path : packagedFiles_) addProgram(path, {}, programs, buildIDs);
  // A program that several entries start is no one application's.
  std::map<std::string, std::vector<std::string>> entriesByPath;
  for (const auto& [id, program] : entryPrograms_) {
    if (auto path = systemProgramPath(program)) entriesByPath[std::move(*path)].push_back(id);
  }
  for (auto& [path, ids] : entriesByPath) {
    if (ids.size() == 1) addProgram(path, std::move(ids.front()), programs, buildIDs);
  }
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> byInode;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<std::size_t>> bySizeAndBuildID;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const content::FileKey& key = programs[i].key;
    // A package's program is named by its package first.
    if (byInode.emplace(std::pair{key.device, key.inode}, i).second) {
      bySizeAndBuildID[{key.size, buildIDs.at(key)}].push_back(i);
    }
  }
  programs_ = std::move(programs);
  byInode_ = std::move(byInode);
  bySizeAndBuildID_ = std::move(bySizeAndBuildID);
  buildIDs_ = std::move(buildIDs);
  answers_.clear();
  ++changes_;
}

std::uint64_t ProgramIdentityIndex::generation() {
  std::lock_guard lock(mutex_);
  refresh();
  return changes_;
}

void ProgramIdentityIndex::addProgram(std::string path, std::string entryID, std::vector<Program>& programs,
                                      std::map<content::FileKey, std::string>& buildIDs) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !trustedProgram(info, options_.trustedOwner)) return;
  const UniqueFd fd = openProgram(path);
  const auto key = fd ? content::keyOf(fd.get()) : std::nullopt;
  if (!key || key->device != static_cast<std::uint64_t>(info.st_dev) ||
      key->inode != static_cast<std::uint64_t>(info.st_ino)) {
    return;
  }
  std::optional<std::string> id;
  if (const auto seen = buildIDs.find(*key); seen != buildIDs.end()) {
    id = seen->second;
  } else if (const auto old = buildIDs_.find(*key); old != buildIDs_.end()) {
    id = old->second;
  } else if (content::isElf(fd.get())) {
    id = content::buildID(fd.get()).value_or("");
  }
  if (!id) return;  // a script: never the program a process runs
  buildIDs.emplace(*key, *id);
  programs.push_back({std::move(path), *key, std::move(entryID)});
}

std::optional<std::size_t> ProgramIdentityIndex::programOf(int fd, const content::FileKey& key) {
  // The known file itself, under another name.
  if (const auto same = byInode_.find({key.device, key.inode}); same != byInode_.end()) return same->second;
  if (!content::isElf(fd)) return std::nullopt;
  const auto candidates = bySizeAndBuildID_.find({key.size, content::buildID(fd).value_or("")});
  if (candidates == bySizeAndBuildID_.end()) return std::nullopt;
  for (const std::size_t index : candidates->second) {
    if (sameContent(fd, key, programs_[index])) return index;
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
