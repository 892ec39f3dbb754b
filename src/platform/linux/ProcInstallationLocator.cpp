#include "platform/linux/ProcInstallationLocator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/Clock.h"
#include "runtime/HomeFolder.h"
#include "runtime/ThisExecutable.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::proc {

namespace {

// A small file of /proc, at most 64 KiB.
std::optional<std::string> readProcFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<double> bootTime() {
  const auto stat = readProcFile("/proc/stat");
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(stat->c_str() + at + 7, &end);
  if (end == stat->c_str() + at + 7) return std::nullopt;
  return value;
}

// Seconds after boot at which this process started.
std::optional<double> startAfterBoot() {
  const auto stat = readProcFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The name in field 2 may hold blanks and parentheses: count fields after its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(stat->c_str() + at, &end, 10);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (end == stat->c_str() + at || perSecond <= 0) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(perSecond);
}

std::optional<std::filesystem::path> absoluteFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// `inner` is `outer` or lies inside it (both plain absolute paths).
bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// The AppImage runtime exports $APPIMAGE and $APPDIR to every child, so a client started from another
// AppImage's terminal or file manager inherits that program's: the AppImage is ours only when this
// executable lies inside the mount the same runtime named.
std::optional<std::filesystem::path> ownAppImage(const std::optional<std::filesystem::path>& executable) {
  auto image = absoluteFromEnv("APPIMAGE");
  const auto mount = absoluteFromEnv("APPDIR");
  if (!image || !mount || !executable) return std::nullopt;
  std::error_code error;
  const auto folder = std::filesystem::canonical(*mount, error);
  if (error || folder == folder.root_path()) return std::nullopt;
  if (!isWithin(*executable, folder)) return std::nullopt;
  return image;
}

}  // namespace

InstallationFacts ProcInstallationLocator::locate() const {
  InstallationFacts facts;
  facts.executable = thisExecutable();
  facts.appImage = ownAppImage(facts.executable);
  facts.home = homeFolder();
  facts.downloads = absoluteFromEnv("XDG_DOWNLOAD_DIR");
  if (!facts.downloads && facts.home) facts.downloads = *facts.home / "Downloads";
  const auto boot = bootTime();
  const auto start = startAfterBoot();
  facts.launchDate = boot && start ? Date::fromUnix(*boot + *start) : wallNow();
  return facts;
}

}  // namespace qv::platform::proc
