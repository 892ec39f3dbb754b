#include "core/Formats.h"

namespace qv {

std::string formatConsoleTime(Date) {
  return {};
}
std::string formatLogNameTimestamp(Date) {
  return {};
}
std::string formatNotify(Date) {
  return {};
}
std::string formatUpload(Date) {
  return {};
}
std::optional<Date> parseUploadTimestamp(std::string_view) {
  return std::nullopt;
}
std::string formatTimeIntervalByMinutes(double) {
  return {};
}
const std::string& versionNumber() {
  static const std::string v = "0";
  return v;
}
std::optional<std::int64_t> freeDiskBytes() {
  return std::nullopt;
}
bool hasEnoughDiskSpace() {
  return false;
}
bool isEnoughDiskSpace(std::optional<std::int64_t>) {
  return false;
}
std::optional<OperatingSystemVersion> OperatingSystemVersion::fromString(std::string_view) {
  return std::nullopt;
}

}  // namespace qv
