#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Date.h"

namespace qv {

// Shared date formats. Every one shows Copenhagen wall time (core/CopenhagenZone.h), whatever the
// machine's TZ and locale. Fractions of a second are truncated.
// All are safe to call from any thread.

// "HH:mm:ss:SSS": the time of a log line.
std::string formatConsoleTime(Date date);
// "yyyyMMdd-HHmmss": the name of the run's log file.
std::string formatLogNameTimestamp(Date date);
// "dd-MM-yyyy HH:mm": exam times in notices.
std::string formatNotify(Date date);
// "yyyy-MM-dd'T'HH:mm:ss.SSS": the "TimeStamp" of requests (no zone designator).
std::string formatUpload(Date date);
// Parses a stored time stamp: the millisecond form first, then "yyyy-MM-dd'T'HH:mm:ss". A wall time
// that occurs twice (autumn change) takes the earlier instant; one that is skipped (spring) gives none.
std::optional<Date> parseUploadTimestamp(std::string_view text);

// Whole minutes (truncated toward zero) in Danish: "1 minut", otherwise "<n> minutter".
std::string formatTimeIntervalByMinutes(double seconds);

// The application's version text.
const std::string& versionNumber();

// Free bytes of the file system at "/" for an unprivileged user; none when the query fails.
std::optional<std::int64_t> freeDiskBytes();
// True when at least 1,000,000,000 bytes are free; false on any failure.
bool hasEnoughDiskSpace();
// The threshold alone.
bool isEnoughDiskSpace(std::optional<std::int64_t> freeBytes);

// An operating-system version from a text such as "14.2".
struct OperatingSystemVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // Trims blanks and tabs, splits at "." (empty pieces dropped), reads decimal integers with an
  // optional sign; none when there is no piece or any piece is not an integer.
  static std::optional<OperatingSystemVersion> fromString(std::string_view text);
  // The leading numbers of a kernel release: "6.1.0-18-amd64" gives 6.1.0; none without a number.
  static std::optional<OperatingSystemVersion> fromKernelRelease(std::string_view release);
  // The running system's version: fromKernelRelease of uname's release; 0.0.0 when it cannot be read.
  static OperatingSystemVersion current();

  friend bool operator==(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

}  // namespace qv
