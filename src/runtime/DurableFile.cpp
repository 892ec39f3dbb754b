#include "runtime/DurableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "runtime/UniqueFd.h"

namespace qv {
namespace {

using Outcome = Result<std::monostate, std::string>;

Outcome failure(const std::string& what, const std::filesystem::path& file, int error) {
  return Outcome::failure(what + " " + file.string() + ": " + std::generic_category().message(error));
}

// A new file beside `path` that nobody else has: O_EXCL, with the process id and a counter in its name.
UniqueFd createTemporary(const std::filesystem::path& path, mode_t mode, std::filesystem::path& temporary) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress on a regular file: treat it as a full disk rather than loop
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int syncRetrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Outcome writeFileDurably(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path temporary;
  UniqueFd fd = createTemporary(path, mode, temporary);
  if (!fd) return failure("cannot create a temporary file for", path, errno);

  // The umask must not loosen or tighten what the caller asked for.
  const bool written =
      ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), bytes) && syncRetrying(fd.get()) == 0;
  const int writeError = errno;
  fd.reset();
  if (!written) {
    ::unlink(temporary.c_str());
    return failure("cannot write", path, writeError);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return failure("cannot replace", path, renameError);
  }
  // The rename itself is only durable once the folder's entry is on disk.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EINVAL: a file system that cannot sync folders; there is nothing more to do there.
  if (!folderFd || (syncRetrying(folderFd.get()) != 0 && errno != EINVAL)) {
    return failure("cannot sync the folder of", path, errno);
  }
  return Outcome::success({});
}

bool isDurableWriteTemporary(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".tmp";
  if (fileName.size() < 1 + kSuffix.size() || fileName.front() != '.' || !fileName.ends_with(kSuffix)) {
    return false;
  }
  std::string_view rest = fileName.substr(1, fileName.size() - 1 - kSuffix.size());
  // The last two dot-separated parts are the process and the counter, both plain numbers.
  for (int part = 0; part < 2; ++part) {
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view number = rest.substr(dot + 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
    rest = rest.substr(0, dot);
  }
  return !rest.empty();
}

}  // namespace qv
