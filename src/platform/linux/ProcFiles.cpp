#include "platform/linux/ProcFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include "runtime/UniqueFd.h"

namespace qv::platform::procfs {
namespace {

constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kProcStatLimit = 256 * 1024;
constexpr std::size_t kCgroupLimit = 16 * 1024;
constexpr std::size_t kNameLimit = 255;

std::filesystem::path processFolder(std::int64_t pid, const std::filesystem::path& proc) {
  return proc / std::to_string(pid);
}

bool plausible(std::int64_t pid) {
  return pid > 0 && pid <= kMaxPid;
}

// Names are shown and sent on: no control characters, bounded length.
std::optional<std::string> cleanName(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
    if (out.size() >= kNameLimit) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool validFlatpakID(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.find('.') == std::string_view::npos) return false;
  if (id.front() == '.' || id.back() == '.') return false;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::uint64_t> startTicks(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 3 is the first after the name; field 22 is the 20th.
  for (int field = 3;; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::string_view token = rest.substr(0, end);
      while (!token.empty() && (token.back() == '\n')) token.remove_suffix(1);
      return parseNumber(token);
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> bootTime(std::string_view stat) {
  std::size_t at = 0;
  while (at < stat.size()) {
    const std::size_t end = std::min(stat.find('\n', at), stat.size());
    const std::string_view line = stat.substr(at, end - at);
    if (line.starts_with("btime ")) {
      std::string_view value = line.substr(6);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return parseNumber(value);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> flatpakID(std::string_view cgroup) {
  static constexpr std::string_view kPrefix = "app-flatpak-";
  static constexpr std::string_view kSuffix = ".scope";
  const std::size_t begin = cgroup.find(kPrefix);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view unit = cgroup.substr(begin + kPrefix.size());
  unit = unit.substr(0, std::min({unit.find('/'), unit.find('\n'), unit.size()}));
  if (!unit.ends_with(kSuffix)) return std::nullopt;
  unit.remove_suffix(kSuffix.size());
  // The ID is followed by "-" and the instance number.
  const std::size_t dash = unit.rfind('-');
  if (dash == std::string_view::npos || !parseNumber(unit.substr(dash + 1))) return std::nullopt;
  const std::string_view id = unit.substr(0, dash);
  if (!validFlatpakID(id)) return std::nullopt;
  return std::string(id);
}

std::optional<Date> processStartTime(std::int64_t pid, const std::filesystem::path& proc) {
  if (!plausible(pid)) return std::nullopt;
  const auto stat = readSmallFile(processFolder(pid, proc) / "stat", kStatLimit);
  const auto system = readSmallFile(proc / "stat", kProcStatLimit);
  if (!stat || !system) return std::nullopt;
  const auto ticks = startTicks(*stat);
  const auto boot = bootTime(*system);
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || perSecond <= 0) return std::nullopt;
  return Date::fromUnix(static_cast<double>(*boot) +
                        static_cast<double>(*ticks) / static_cast<double>(perSecond));
}

std::optional<std::string> executablePath(std::int64_t pid, const std::filesystem::path& proc) {
  if (!plausible(pid)) return std::nullopt;
  char target[4096];
  const ssize_t n = readlink((processFolder(pid, proc) / "exe").c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  if (path.empty() || path.front() != '/') return std::nullopt;
  return std::string(path);
}

bool inOtherMountNamespace(std::int64_t pid, const std::filesystem::path& proc) {
  if (!plausible(pid)) return false;
  struct stat theirs {};
  struct stat ours {};
  if (stat((processFolder(pid, proc) / "ns/mnt").c_str(), &theirs) != 0) return false;
  if (stat((proc / "self/ns/mnt").c_str(), &ours) != 0) return false;
  return theirs.st_ino != ours.st_ino || theirs.st_dev != ours.st_dev;
}

std::optional<std::string> executableName(std::int64_t pid, const std::filesystem::path& proc) {
  if (!plausible(pid)) return std::nullopt;
  const auto folder = processFolder(pid, proc);
  if (const auto path = executablePath(pid, proc)) {
    if (auto name = cleanName(std::string_view(*path).substr(path->rfind('/') + 1))) return name;
  }
  // The exe link of another user's process cannot be read; its comm can.
  const auto comm = readSmallFile(folder / "comm", 64);
  if (!comm) return std::nullopt;
  return cleanName(*comm);
}

bool processExists(std::int64_t pid, const std::filesystem::path& proc) {
  if (!plausible(pid)) return false;
  struct stat info {};
  return stat(processFolder(pid, proc).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace qv::platform::procfs
