#include "outbox/InstallationRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/LoggerUtil.h"
#include "outbox/OutboxFolder.h"
#include "runtime/UniqueFd.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// Folders of the system and its packages: nothing in them is ever ours to delete.
constexpr const char* kSystemFolders[] = {
    "/usr",  "/opt", "/bin", "/sbin", "/lib",  "/lib32", "/lib64", "/libx32", "/etc", "/var",   "/boot",
    "/proc", "/sys", "/dev", "/run",  "/snap", "/srv",   "/nix",   "/gnu",    "/app", "/media", "/mnt"};
// Bounds on one deletion, so that a hostile tree cannot keep the shutdown's queue for ever.
constexpr int kMaxDepth = 64;
constexpr int kMaxEntries = 200000;
constexpr int kMaxListed = 10000;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// `inner` is `outer` or lies inside it (both plain absolute paths).
bool isWithin(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

bool isPlainAbsolute(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

bool hasEntry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool isRegularFile(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isRealFolder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder at or above `path` holds CMakeCache.txt.
bool isInBuildTree(const fs::path& path) {
  for (fs::path folder = path;; folder = folder.parent_path()) {
    if (hasEntry(folder / "CMakeCache.txt")) return true;
    if (folder == folder.parent_path()) return false;
  }
}

// Deletes `name` in the folder `parent` without following any link: a link is removed as a link, and a
// folder is opened only when it still is one. `budget` counts the entries that may still be touched.
bool removeAt(int parent, const char* name, int depth, int& budget, std::string& error) {
  if (--budget < 0 || depth > kMaxDepth) {
    error = "for mange filer";
    return false;
  }
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    error = std::strerror(errno);
    return false;
  }
  // fdopendir takes the descriptor; the listing is copied first so none of it is held while deleting.
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 3));
    if (!listing) {
      error = std::strerror(errno);
      return false;
    }
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      names.emplace_back(entry->d_name);
      if (static_cast<int>(names.size()) > budget) break;
    }
    ::closedir(listing);
  }
  bool ok = true;
  for (const auto& entry : names) ok = removeAt(folder.get(), entry.c_str(), depth + 1, budget, error) && ok;
  if (!ok) return false;
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  error = std::strerror(errno);
  return false;
}

}  // namespace

InstallationRemoval::InstallationRemoval(Dependencies dependencies) : deps_(std::move(dependencies)) {}

LoggerUtil& InstallationRemoval::logger() const {
  return deps_.logger ? *deps_.logger : qv::log();
}

bool InstallationRemoval::isDeletable(const fs::path& path, const std::optional<fs::path>& home) {
  if (!isPlainAbsolute(path) || path == path.root_path()) return false;
  for (const char* system : kSystemFolders) {
    if (isWithin(path, system)) return false;
  }
  if (home && isWithin(*home, path)) return false;
  return !isInBuildTree(path);
}

std::optional<fs::path> InstallationRemoval::installation(const platform::InstallationFacts& facts) const {
  std::error_code error;
  if (facts.appImage) {
    // The AppImage itself, never what a link of that name points at.
    const auto& image = *facts.appImage;
    if (!isPlainAbsolute(image) || !isRegularFile(image)) return std::nullopt;
    if (lower(image.extension().string()) != ".appimage") return std::nullopt;
    const auto folder = fs::canonical(image.parent_path(), error);
    if (error) return std::nullopt;
    const auto target = folder / image.filename();
    if (!isDeletable(target, facts.home)) return std::nullopt;
    if (facts.executable && isInBuildTree(facts.executable->parent_path())) return std::nullopt;
    return target;
  }
  if (!facts.executable) return std::nullopt;
  const auto folder = fs::canonical(facts.executable->parent_path(), error);
  if (error || !isRealFolder(folder) || !isRegularFile(folder / kMarkerFile)) return std::nullopt;
  if (!isDeletable(folder, facts.home)) return std::nullopt;
  // The download folder is swept, never removed with an installation that happens to hold it.
  if (facts.downloads && isWithin(fs::weakly_canonical(*facts.downloads, error), folder)) return std::nullopt;
  return folder;
}

void InstallationRemoval::removeInstallation() {
  if (didRun_.exchange(true)) return;
  if (!deps_.locator) return;
  const auto facts = deps_.locator->locate();
  std::string appPath;
  if (facts.appImage) {
    appPath = facts.appImage->string();
  } else if (facts.executable) {
    appPath = facts.executable->parent_path().string();
  }
  // Installer disks are never mounted here; the count stays in the line that reports them elsewhere.
  logger().write("Oprydning: appen ligger i " + appPath + "; 0 Quorvantis-disk(e) er åbne", LogLevel::info);
  if (facts.downloads) deleteOldInstallers(*facts.downloads, facts);
  if (const auto target = installation(facts)) deletePermanently(*target);
}

void InstallationRemoval::deleteOldInstallers(const fs::path& given,
                                              const platform::InstallationFacts& facts) {
  std::error_code error;
  if (!isPlainAbsolute(given)) return;
  const auto folder = fs::canonical(given, error);
  if (error || !isRealFolder(folder)) return;
  fs::directory_iterator it(folder, error);
  int listed = 0;
  for (; !error && it != fs::directory_iterator() && listed < kMaxListed; it.increment(error), ++listed) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    const std::string extension = lower(path.extension().string());
    if (name.rfind(kProductPrefix, 0) != 0) continue;
    if (extension != ".dmg" && extension != ".zip" && extension != ".appimage") continue;
    // A link or a folder with an installer's name is never an installer.
    if (!isRegularFile(path) || !isDeletable(path, facts.home)) continue;
    const auto date = deps_.fileDate ? deps_.fileDate(path) : outbox_folder::creationDate(path);
    if (!date) continue;
    if (*date < facts.launchDate) {
      deletePermanently(path);
    } else {
      logger().write("Oprydning: " + name + " er hentet efter start og bevares", LogLevel::info);
    }
  }
}

void InstallationRemoval::deletePermanently(const fs::path& path) {
  if (!hasEntry(path)) return;
  std::string error;
  bool ok = false;
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    error = std::strerror(errno);
  } else {
    int budget = kMaxEntries;
    ok = removeAt(parent.get(), path.filename().c_str(), 0, budget, error);
  }
  if (ok) {
    logger().write("Oprydning: slettet " + path.string(), LogLevel::info);
  } else {
    logger().write("Oprydning: kunne ikke slette " + path.filename().string() + " (" + error + ")",
                   LogLevel::warning);
  }
}

}  // namespace qv
