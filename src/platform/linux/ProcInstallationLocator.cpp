#include "platform/linux/ProcInstallationLocator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/HomeFolder.h"
#include "runtime/ThisExecutable.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::proc {

namespace {

// A file of /proc, at most `limit` bytes (a mount table may be long: containers, snaps); none when it is
// longer or cannot be read.
std::optional<std::string> readProcFile(const char* path, std::size_t limit = std::size_t{4} << 20) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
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

std::optional<std::filesystem::path> absolutePath(const std::string& value) {
  if (value.empty()) return std::nullopt;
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

// A field of /proc/self/mountinfo with its octal escapes (\040 for a blank and the like) undone.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount that shows at `point` (the last one listed there): its file system type and source.
struct MountFacts {
  std::string type;
  std::string source;
};
std::optional<MountFacts> mountAt(const std::string& table, const std::filesystem::path& point) {
  std::optional<MountFacts> found;
  std::size_t at = 0;
  while (at < table.size()) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    std::istringstream line(table.substr(at, end - at));
    at = end + 1;
    std::vector<std::string> fields;
    for (std::string field; line >> field;) fields.push_back(std::move(field));
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, options.
    if (fields.size() < 10) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 3) continue;
    if (std::filesystem::path(unescaped(fields[4])) != point) continue;
    found = MountFacts{*(dash + 1), unescaped(*(dash + 2))};
  }
  return found;
}

// The AppImage runtime exports $APPIMAGE and $APPDIR to every child, so a client started from another
// AppImage's terminal or file manager inherits that program's, and the two can be set by hand. The AppImage
// is ours only when $APPDIR is the FUSE mount of that very image (its source names the image) and this
// executable lies inside it.
std::optional<std::filesystem::path> ownAppImage(const ProcessEnvironment& environment,
                                                 const std::optional<std::filesystem::path>& executable,
                                                 const std::filesystem::path& mountInfo) {
  auto image = absolutePath(environment.appImage);
  const auto mount = absolutePath(environment.appDir);
  if (!image || !mount || !executable) return std::nullopt;
  std::error_code error;
  const auto folder = std::filesystem::canonical(*mount, error);
  if (error || folder == folder.root_path()) return std::nullopt;
  if (!isWithin(*executable, folder)) return std::nullopt;
  const auto table = readProcFile(mountInfo.c_str());
  if (!table) return std::nullopt;
  const auto facts = mountAt(*table, folder);
  if (!facts || (facts->type != "fuse" && facts->type.rfind("fuse.", 0) != 0)) return std::nullopt;
  if (facts->source != image->filename().string() && facts->source != image->string()) return std::nullopt;
  return image;
}

}  // namespace

ProcInstallationLocator::ProcInstallationLocator(ProcessEnvironment environment,
                                                 std::filesystem::path mountInfo)
    : environment_(std::move(environment)), mountInfo_(std::move(mountInfo)) {}

InstallationFacts ProcInstallationLocator::locate() const {
  InstallationFacts facts;
  facts.executable = thisExecutable();
  facts.appImage = ownAppImage(environment_, facts.executable, mountInfo_);
  facts.home = homeFolder(environment_.home);
  facts.downloads = absolutePath(environment_.downloadDir);
  if (!facts.downloads && facts.home) facts.downloads = *facts.home / "Downloads";
  const auto boot = bootTime();
  const auto start = startAfterBoot();
  facts.launchDate = boot && start ? Date::fromUnix(*boot + *start) : wallNow();
  return facts;
}

}  // namespace qv::platform::proc
