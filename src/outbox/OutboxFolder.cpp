#include "outbox/OutboxFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/BoundedRead.h"
#include "runtime/UniqueFd.h"

namespace qv::outbox_folder {
namespace {

Date fromTimestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
  return Date::fromUnix(static_cast<double>(seconds) + static_cast<double>(nanoseconds) * 1e-9);
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder,
                                           const std::vector<std::string_view>& extensions) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return {};
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return {};
    std::error_code statusError;
    if (!it->is_regular_file(statusError) || it->is_symlink(statusError)) continue;
    const std::string extension = it->path().extension().string();
    for (const auto wanted : extensions) {
      if (extension.size() == wanted.size() + 1 && std::string_view(extension).substr(1) == wanted) {
        files.push_back(it->path());
        break;
      }
    }
  }
  if (error) return {};
  return files;
}

}  // namespace

std::optional<FileStatus> fileStatus(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_BTIME | STATX_MTIME | STATX_SIZE, &info) != 0) {
    return std::nullopt;
  }
  FileStatus status;
  if (info.stx_mask & STATX_BTIME) {
    status.created = fromTimestamp(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  } else if (info.stx_mask & STATX_MTIME) {
    status.created = fromTimestamp(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
  }
  status.size = info.stx_size;
  status.regular = S_ISREG(info.stx_mode);
  return status;
}

std::optional<Date> creationDate(const std::filesystem::path& path) {
  const auto status = fileStatus(path);
  return status ? status->created : std::nullopt;
}

std::vector<ListedFile> listedFiles(const std::filesystem::path& folder, std::string_view extension) {
  std::vector<ListedFile> listed;
  for (auto& file : filesIn(folder, {extension})) {
    auto status = fileStatus(file);
    // Gone or replaced by a link since the listing: not a file of the folder any more.
    if (!status || !status->regular) continue;
    listed.push_back({std::move(file), *status});
  }
  return listed;
}

std::vector<std::filesystem::path> sortedFiles(const std::optional<std::filesystem::path>& folder,
                                               std::string_view extension) {
  if (!folder) return {};
  std::vector<std::pair<Date, std::filesystem::path>> dated;
  for (auto& file : listedFiles(*folder, extension)) {
    dated.emplace_back(file.status.created.value_or(Date::distantPast()), std::move(file.path));
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> files;
  for (auto& entry : dated) files.push_back(std::move(entry.second));
  return files;
}

std::vector<std::filesystem::path> legacyOutboxFiles(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {};
  return filesIn(*folder / "Outbox", {"dat", "log"});
}

std::size_t legacyFileCount(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return 0;
  return filesIn(*folder, {"dat"}).size() + legacyOutboxFiles(folder).size();
}

Result<std::string, std::string> readBounded(const std::filesystem::path& path, std::size_t maxBytes) {
  using Out = Result<std::string, std::string>;
  auto bytes = readBoundedFile(path, maxBytes, FileLinks::refuse);
  if (!bytes) return Out::failure(std::move(bytes.error().reason));
  return Out::success(std::move(bytes.value()));
}

bool removeFile(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::vector<std::string>> entryNames(int folder, std::size_t limit) {
  // The listing gets its own descriptor: closedir() closes it, the caller's stays open.
  UniqueHandle<DIR, ::closedir> listing(::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0)));
  if (!listing) return std::nullopt;
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() >= limit) return std::nullopt;
    names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

namespace {

bool removeTree(int parent, const std::string& name, int depth, int& budget, std::string& error) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (--budget < 0) {
    error = "too many entries";
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    error = std::strerror(errno);
    return false;
  }
  if (depth >= kMaxRemovalDepth) {
    error = "too deep";
    return false;
  }
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    error = std::strerror(errno);
    return false;
  }
  const auto names = entryNames(folder.get(), static_cast<std::size_t>(std::max(budget, 0)) + 1);
  if (!names) {
    error = "cannot be listed or too many entries";
    return false;
  }
  for (const auto& inner : *names) {
    if (!removeTree(folder.get(), inner, depth + 1, budget, error)) return false;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  error = std::strerror(errno);
  return false;
}

}  // namespace

bool removeEntryAt(int parent, const std::string& name, std::string& error) {
  int budget = kMaxRemovalEntries;
  return removeTree(parent, name, 0, budget, error);
}

}  // namespace qv::outbox_folder
