#include "runtime/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv {

namespace {

std::optional<std::filesystem::path> passwordDatabaseHome() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
  constexpr std::size_t kMaxBuffer = 1 << 20;
  for (;;) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(entry.pw_dir);
  }
}

}  // namespace

std::optional<std::filesystem::path> homeFolder(std::string_view homeVariable) {
  if (!homeVariable.empty()) return std::filesystem::path(homeVariable);
  return passwordDatabaseHome();
}

}  // namespace qv
