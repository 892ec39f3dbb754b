#include "platform/linux/DesktopEntries.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/linux/ProcFiles.h"
#include "runtime/Ascii.h"
#include "runtime/Clock.h"
#include "runtime/HomeFolder.h"

namespace qv::platform::desktop {
namespace {

constexpr std::size_t kFileLimit = 64 * 1024;
constexpr std::size_t kValueLimit = 255;
constexpr std::size_t kMaxFiles = 10000;
constexpr int kMaxDepth = 3;
constexpr double kRescanAfter = 60;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string cleanValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
    if (out.size() >= kValueLimit) break;
  }
  return out;
}

// The first word of an Exec value, unquoted; empty when it is quoted in a way not read here.
std::string programOf(std::string_view exec) {
  if (exec.starts_with('"')) {
    const std::size_t close = exec.find('"', 1);
    const std::string_view word = exec.substr(1, close == std::string_view::npos ? 0 : close - 1);
    return word.find('\\') == std::string_view::npos ? cleanValue(word) : std::string();
  }
  return cleanValue(exec.substr(0, std::min(exec.find_first_of(" \t"), exec.size())));
}

void scanFolder(const std::filesystem::path& root, std::map<std::string, DesktopEntry>& entries,
                std::size_t& files) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(
      root, std::filesystem::directory_options::skip_permission_denied, error);
  for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    const auto& path = it->path();
    if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
    if (++files > kMaxFiles) return;
    std::string id = std::filesystem::relative(path, root, error).replace_extension().generic_string();
    if (error) {
      error.clear();
      continue;
    }
    std::replace(id.begin(), id.end(), '/', '-');
    // The ID is shown and sent as the application's identity: file names that no tool would make are
    // left out.
    if (id.size() > kValueLimit || cleanValue(id) != id || entries.contains(id)) continue;
    const auto text = procfs::readSmallFile(path, kFileLimit);
    if (!text) continue;
    if (auto entry = parse(*text, id)) entries.emplace(id, std::move(*entry));
  }
}

}  // namespace

std::optional<DesktopEntry> parse(std::string_view text, std::string id) {
  DesktopEntry entry;
  entry.id = std::move(id);
  bool inGroup = false;
  bool seenGroup = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = trimmed(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (inGroup) break;  // only the first [Desktop Entry] group counts
      inGroup = line == "[Desktop Entry]";
      seenGroup = seenGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key == "Name" && entry.name.empty()) entry.name = cleanValue(value);
    if (key == "StartupWMClass" && entry.startupWMClass.empty()) entry.startupWMClass = cleanValue(value);
    if (key == "Exec" && entry.program.empty()) entry.program = programOf(value);
  }
  if (!seenGroup) return std::nullopt;
  return entry;
}

std::vector<std::filesystem::path> applicationFolders(const ProcessEnvironment& environment) {
  std::vector<std::filesystem::path> out;
  if (environment.dataHome.starts_with('/')) {
    out.emplace_back(std::filesystem::path(environment.dataHome) / "applications");
  } else if (const auto home = homeFolder(environment.home)) {
    out.emplace_back(*home / ".local/share/applications");
  }
  std::string_view dirs = !environment.dataDirs.empty() ? std::string_view(environment.dataDirs)
                                                        : std::string_view("/usr/local/share:/usr/share");
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') out.emplace_back(std::filesystem::path(dir) / "applications");
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return out;
}

std::vector<std::filesystem::path> systemApplicationFolders() {
  return {"/usr/local/share/applications", "/usr/share/applications",
          "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"};
}

DesktopEntryIndex::DesktopEntryIndex(std::vector<std::filesystem::path> folders)
    : folders_(std::move(folders)) {}

void DesktopEntryIndex::refreshIfStale() {
  const double now = uptimeNow();
  if (readAt_ && now - *readAt_ < kRescanAfter) return;
  std::map<std::string, DesktopEntry> entries;
  std::size_t files = 0;
  for (const auto& folder : folders_) scanFolder(folder, entries, files);
  if (entries != byID_) ++generation_;
  byID_ = std::move(entries);
  readAt_ = now;
}

std::uint64_t DesktopEntryIndex::generation() {
  std::lock_guard lock(mutex_);
  refreshIfStale();
  return generation_;
}

std::optional<DesktopEntry> DesktopEntryIndex::byID(std::string_view id) {
  std::lock_guard lock(mutex_);
  refreshIfStale();
  const auto it = byID_.find(std::string(id));
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::optional<DesktopEntry> DesktopEntryIndex::byWindowClass(std::string_view instance,
                                                             std::string_view windowClass) {
  std::lock_guard lock(mutex_);
  refreshIfStale();
  for (const std::string_view wanted : {windowClass, instance}) {
    if (wanted.empty()) continue;
    for (const auto& [id, entry] : byID_) {
      if (entry.startupWMClass == wanted) return entry;
    }
  }
  for (const std::string_view wanted : {windowClass, instance}) {
    if (wanted.empty()) continue;
    const std::string low = lowered(wanted);
    for (const auto& [id, entry] : byID_) {
      if (lowered(id) == low) return entry;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> DesktopEntryIndex::programs() {
  std::lock_guard lock(mutex_);
  refreshIfStale();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, entry] : byID_) {
    if (!entry.program.empty()) out.emplace_back(id, entry.program);
  }
  return out;
}

}  // namespace qv::platform::desktop
