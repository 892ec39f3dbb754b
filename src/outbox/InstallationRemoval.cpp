#include "outbox/InstallationRemoval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/LogSafe.h"
#include "core/LoggerUtil.h"
#include "outbox/OutboxFolder.h"
#include "runtime/Fatal.h"
#include "runtime/UniqueFd.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// Folders of the system and its packages: nothing in them is ever ours to delete.
constexpr const char* kSystemFolders[] = {
    "/usr",  "/opt", "/bin", "/sbin", "/lib",  "/lib32", "/lib64", "/libx32", "/etc", "/var",   "/boot",
    "/proc", "/sys", "/dev", "/run",  "/snap", "/srv",   "/nix",   "/gnu",    "/app", "/media", "/mnt"};
// Bounds on what one listing or marker may make the shutdown's queue do.
constexpr int kMaxListed = 10000;
constexpr std::size_t kMaxMarkerBytes = 1 << 20;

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

// The components of a relative entry, or none when it is not one (absolute, empty, "." or "..").
std::optional<std::vector<std::string>> plainComponents(const std::string& entry) {
  if (entry.empty() || entry.front() == '/' || entry.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= entry.size()) {
    const std::size_t slash = std::min(entry.find('/', at), entry.size());
    std::string part = entry.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    at = slash + 1;
  }
  return parts;
}

// The marker's lines, without blanks, a carriage return or trailing slashes.
std::vector<std::string> markerLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (line.size() > 1 && line.back() == '/') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Deletes `relative` in the folder open as `root`: every folder on the way is opened without following a
// link, a folder is removed only when it is empty. A missing entry counts as deleted.
bool removeEntry(int root, const std::vector<std::string>& parts, std::string& error) {
  UniqueFd held;
  int parent = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    held = UniqueFd(::openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) {
      if (errno == ENOENT) return true;
      error = std::strerror(errno);
      return false;
    }
    parent = held.get();
  }
  const char* name = parts.back().c_str();
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (::unlinkat(parent, name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return true;
  error = std::strerror(errno);
  return false;
}

// The later of the entry's creation and modification times (a link not followed).
std::optional<Date> lastChange(const fs::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &info) != 0) {
    return std::nullopt;
  }
  const auto seconds = [](const statx_timestamp& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double latest = seconds(info.stx_mtime);
  if (info.stx_mask & STATX_BTIME) latest = std::max(latest, seconds(info.stx_btime));
  return Date::fromUnix(latest);
}

}  // namespace

InstallationRemoval::InstallationRemoval(Dependencies dependencies) : deps_(std::move(dependencies)) {
  QV_CHECK(deps_.logger != nullptr, "the installation removal needs the log");
}

LoggerUtil& InstallationRemoval::logger() const {
  return *deps_.logger;  // checked at construction
}

std::optional<std::string> InstallationRemoval::refusal(const fs::path& path,
                                                        const std::optional<fs::path>& home) {
  if (!isPlainAbsolute(path) || path == path.root_path()) return "er ingen almindelig sti";
  for (const char* system : kSystemFolders) {
    if (isWithin(path, system)) return std::string("ligger i systemmappen ") + system;
  }
  if (home && isWithin(*home, path)) return "er hjemmemappen eller en mappe over den";
  if (isInBuildTree(path)) return "ligger i et byggetræ";
  return std::nullopt;
}

bool InstallationRemoval::isDeletable(const fs::path& path, const std::optional<fs::path>& home) {
  return !refusal(path, home);
}

bool InstallationRemoval::placeAllowed(const fs::path& path, const platform::InstallationFacts& facts) const {
  const auto why = refusal(path, facts.home);
  if (!why) return true;
  logger().write("Oprydning: " + path.string() + " " + *why + "; installationen slettes ikke",
                 LogLevel::warning);
  return false;
}

bool InstallationRemoval::changedAfterLaunch(const fs::path& path,
                                             const platform::InstallationFacts& facts) const {
  const auto date = deps_.changeDate ? deps_.changeDate(path) : lastChange(path);
  // An entry whose times cannot be read is not known to be the installation's as it was at the launch.
  return !date || date->seconds > facts.launchDate.seconds + kLaunchSlackSeconds;
}

std::optional<InstallationRemoval::Installation> InstallationRemoval::installation(
    const platform::InstallationFacts& facts) const {
  return facts.appImage ? appImage(facts) : markedFolder(facts);
}

std::optional<InstallationRemoval::Installation> InstallationRemoval::appImage(
    const platform::InstallationFacts& facts) const {
  // The AppImage itself, never what a link of that name points at.
  std::error_code error;
  const auto& image = *facts.appImage;
  if (!isPlainAbsolute(image) || lower(image.extension().string()) != ".appimage") return std::nullopt;
  const auto folder = fs::canonical(image.parent_path(), error);
  if (error) return std::nullopt;
  if (!placeAllowed(folder / image.filename(), facts)) return std::nullopt;
  if (facts.executable && isInBuildTree(facts.executable->parent_path())) {
    logger().write(
        "Oprydning: " + facts.executable->string() + " ligger i et byggetræ; installationen slettes ikke",
        LogLevel::warning);
    return std::nullopt;
  }
  if (!isRegularFile(image)) return std::nullopt;
  return Installation{folder, {image.filename()}};
}

std::optional<InstallationRemoval::Installation> InstallationRemoval::markedFolder(
    const platform::InstallationFacts& facts) const {
  if (!facts.executable) return std::nullopt;
  std::error_code error;
  const auto folder = fs::canonical(facts.executable->parent_path(), error);
  if (error || !isRealFolder(folder) || !isRegularFile(folder / kMarkerFile)) return std::nullopt;
  if (!placeAllowed(folder, facts)) return std::nullopt;
  auto listed = listedEntries(folder, facts);
  if (!listed) return std::nullopt;
  auto entries = unchangedEntries(folder, std::move(*listed), facts);
  // Deepest first, so that a listed folder is empty of what was listed in it when its turn comes.
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  entries.emplace_back(kMarkerFile);
  return Installation{folder, std::move(entries)};
}

std::optional<std::vector<fs::path>> InstallationRemoval::listedEntries(
    const fs::path& folder, const platform::InstallationFacts& facts) const {
  const fs::path marker = folder / kMarkerFile;
  const auto refuse = [&](const std::string& why) {
    logger().write("Oprydning: " + marker.string() + " " + why + "; installationen slettes ikke",
                   LogLevel::warning);
    return std::nullopt;
  };
  // A marker written during the exam does not describe what was launched.
  if (changedAfterLaunch(marker, facts)) return refuse("er lavet eller ændret efter start");
  const auto text = outbox_folder::readBounded(marker, kMaxMarkerBytes);
  if (!text.ok()) return refuse("kan ikke læses (" + text.error() + ")");
  const auto lines = markerLines(text.value());
  if (lines.empty()) return refuse("nævner ingen filer");
  if (lines.size() > static_cast<std::size_t>(kMaxListed)) return refuse("nævner for mange filer");

  std::error_code error;
  const auto downloads =
      facts.downloads ? std::optional(fs::weakly_canonical(*facts.downloads, error)) : std::nullopt;
  std::vector<fs::path> entries;
  for (const auto& line : lines) {
    const auto outside = [&] { return refuse("nævner " + LogSafe::escaped(line) + " uden for sin mappe"); };
    const auto parts = plainComponents(line);
    if (!parts) return outside();
    fs::path path = folder;
    fs::path relative;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      path /= (*parts)[i];
      relative /= (*parts)[i];
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) break;  // not there (any more): nothing to delete
      if (!S_ISLNK(info.st_mode)) continue;
      // A link is deleted as a link, but only one that stays in the folder may be listed, and never
      // one on the way to another entry.
      if (i + 1 < parts->size()) return outside();
      const auto target = fs::weakly_canonical(path, error);
      if (error || !isWithin(target, folder)) return outside();
    }
    if (downloads && isWithin(*downloads, path)) return refuse("nævner overførselsmappen");
    if (relative == fs::path(kMarkerFile)) continue;  // deleted last in any case
    entries.push_back(std::move(relative));
  }
  return entries;
}

std::vector<fs::path> InstallationRemoval::unchangedEntries(const fs::path& folder,
                                                            std::vector<fs::path> entries,
                                                            const platform::InstallationFacts& facts) const {
  std::vector<fs::path> deletable;
  for (auto& entry : entries) {
    const fs::path path = folder / entry;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;  // not there: nothing to delete
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
      logger().write("Oprydning: " + LogSafe::escaped(path.string()) +
                         " er hverken fil, henvisning eller mappe og bevares",
                     LogLevel::info);
      continue;
    }
    if (changedAfterLaunch(path, facts)) {
      logger().write(
          "Oprydning: " + LogSafe::escaped(path.string()) + " er lavet eller ændret efter start og bevares",
          LogLevel::info);
      continue;
    }
    deletable.push_back(std::move(entry));
  }
  return deletable;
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
  if (const auto target = installation(facts)) {
    for (const auto& entry : target->entries) deletePermanently(target->folder, entry);
  }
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
      deletePermanently(folder, path.filename());
    } else {
      logger().write("Oprydning: " + name + " er hentet efter start og bevares", LogLevel::info);
    }
  }
}

void InstallationRemoval::deletePermanently(const fs::path& folder, const fs::path& relative) {
  const fs::path path = folder / relative;
  if (!hasEntry(path)) return;
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  std::string error;
  bool ok = false;
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    error = std::strerror(errno);
  } else {
    ok = removeEntry(root.get(), parts, error);
  }
  if (ok) {
    logger().write("Oprydning: slettet " + path.string(), LogLevel::info);
  } else {
    logger().write("Oprydning: kunne ikke slette " + path.filename().string() + " (" + error + ")",
                   LogLevel::warning);
  }
}

}  // namespace qv
