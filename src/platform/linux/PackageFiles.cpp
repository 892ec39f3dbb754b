#include "platform/linux/PackageFiles.h"

#include <system_error>

#include "platform/linux/ProcFiles.h"
#include "runtime/Clock.h"

namespace qv::platform::packages {
namespace {

constexpr std::string_view kApplications = "/usr/share/applications/";
constexpr std::string_view kListSuffix = ".list";
constexpr std::size_t kListLimit = 16 * 1024 * 1024;
constexpr std::size_t kMaxLists = 20000;
constexpr std::size_t kMaxPath = 4096;
constexpr double kLookAgainAfter = 60;

template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.size() <= kMaxPath) visit(line);
    at = end + 1;
  }
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string mergedUsrPath(std::string_view path) {
  for (const std::string_view top : {"/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/", "/libx32/"}) {
    if (path.starts_with(top)) return "/usr" + std::string(path);
  }
  return std::string(path);
}

std::vector<std::string> desktopIDsOf(std::string_view list) {
  std::vector<std::string> ids;
  forEachLine(list, [&](std::string_view line) {
    if (!line.starts_with(kApplications) || !line.ends_with(".desktop")) return;
    std::string id(line.substr(kApplications.size()));
    id.resize(id.size() - std::string_view(".desktop").size());
    if (id.empty()) return;
    for (char& c : id) {
      if (c == '/') c = '-';
    }
    ids.push_back(std::move(id));
  });
  return ids;
}

PackageDesktopIndex::PackageDesktopIndex(std::filesystem::path infoFolder) : folder_(std::move(infoFolder)) {}

void PackageDesktopIndex::refreshIfStale() {
  const double now = uptimeNow();
  if (checkedAt_ && now - *checkedAt_ < kLookAgainAfter) return;
  checkedAt_ = now;
  std::error_code error;
  const auto changed = std::filesystem::last_write_time(folder_, error);
  if (error) {
    if (!idsByFile_.empty()) ++generation_;
    idsByFile_.clear();
    folderTime_.reset();
    return;
  }
  if (folderTime_ && *folderTime_ == changed) return;
  folderTime_ = changed;

  std::map<std::string, std::vector<std::string>> index;
  std::size_t lists = 0;
  for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end;
       it.increment(error)) {
    const auto& path = it->path();
    if (path.extension() != kListSuffix) continue;
    if (++lists > kMaxLists) break;
    const auto text = procfs::readSmallFile(path, kListLimit);
    // Most packages install no desktop entry: their lists are looked at no further.
    if (!text || text->find(kApplications) == std::string::npos) continue;
    const auto ids = desktopIDsOf(*text);
    if (ids.empty()) continue;
    forEachLine(*text, [&](std::string_view line) {
      if (line.front() != '/' || line.starts_with(kApplications)) return;
      auto& owners = index[mergedUsrPath(line)];
      owners.insert(owners.end(), ids.begin(), ids.end());
    });
  }
  idsByFile_ = std::move(index);
  ++generation_;
}

std::optional<std::string> PackageDesktopIndex::desktopIDFor(const std::string& executable) {
  std::lock_guard lock(mutex_);
  refreshIfStale();
  const auto it = idsByFile_.find(mergedUsrPath(executable));
  if (it == idsByFile_.end() || it->second.empty()) return std::nullopt;
  const std::string name = baseName(executable);
  for (const auto& id : it->second) {
    if (id == name) return id;
  }
  return it->second.front();
}

std::optional<std::vector<std::string>> PackageDesktopIndex::filesIfNewerThan(std::uint64_t& generation) {
  std::lock_guard lock(mutex_);
  refreshIfStale();
  if (generation == generation_) return std::nullopt;
  generation = generation_;
  std::vector<std::string> files;
  files.reserve(idsByFile_.size());
  for (const auto& [file, ids] : idsByFile_) files.push_back(file);
  return files;
}

}  // namespace qv::platform::packages
