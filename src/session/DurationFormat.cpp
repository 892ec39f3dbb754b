#include "session/DurationFormat.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qv {

std::optional<std::string> formatPositionalDuration(double seconds, DurationUnits units) {
  // Far beyond any exam, and well inside what a 64-bit count of seconds holds.
  constexpr double kLimit = 1e15;
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kLimit) return std::nullopt;
  const bool negative = seconds < 0;
  const auto total = static_cast<std::int64_t>(std::trunc(std::fabs(seconds)));
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = (total / 60) % 60;
  const std::int64_t secs = total % 60;
  char buffer[64];
  if (units == DurationUnits::hoursMinutes) {
    std::snprintf(buffer, sizeof buffer, "%s%02" PRId64 ":%02" PRId64, negative && total >= 60 ? "-" : "",
                  hours, minutes);
  } else {
    std::snprintf(buffer, sizeof buffer, "%s%02" PRId64 ":%02" PRId64 ":%02" PRId64,
                  negative && total > 0 ? "-" : "", hours, minutes, secs);
  }
  return std::string(buffer);
}

}  // namespace qv
