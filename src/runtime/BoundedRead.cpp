#include "runtime/BoundedRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/UniqueFd.h"

namespace qv {

Result<std::string, ReadFailure> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes,
                                                 FileLinks links) {
  using Out = Result<std::string, ReadFailure>;
  const auto systemFailure = [] { return Out::failure({ReadFault::cannotRead, std::strerror(errno)}); };
  const auto tooLarge = [] { return Out::failure({ReadFault::tooLarge, std::string(kTooLargeReason)}); };
  const int noFollow = links == FileLinks::refuse ? O_NOFOLLOW : 0;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
  if (!file) return systemFailure();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return systemFailure();
  if (!S_ISREG(info.st_mode)) return Out::failure({ReadFault::notAFile, std::string(kNotAFileReason)});
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxBytes) return tooLarge();
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > maxBytes) return tooLarge();
    if (done == bytes.size()) bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
  }
  bytes.resize(done);
  return Out::success(std::move(bytes));
}

}  // namespace qv
