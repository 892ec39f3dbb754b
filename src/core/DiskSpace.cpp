#include <sys/statvfs.h>

#include <limits>

#include "core/Formats.h"

namespace qv {

std::optional<std::int64_t> freeDiskBytes() {
  struct statvfs info {};
  if (::statvfs("/", &info) != 0) return std::nullopt;
  const auto blocks = static_cast<unsigned long long>(info.f_bavail);
  const auto blockSize = static_cast<unsigned long long>(info.f_frsize);
  if (blockSize != 0 &&
      blocks > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) / blockSize) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(blocks * blockSize);
}

bool isEnoughDiskSpace(std::optional<std::int64_t> freeBytes) {
  return freeBytes.has_value() && *freeBytes > 999'999'999;
}

bool hasEnoughDiskSpace() {
  return isEnoughDiskSpace(freeDiskBytes());
}

}  // namespace qv
