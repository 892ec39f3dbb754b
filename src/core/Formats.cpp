#include "core/Formats.h"

#include <date/date.h>
#include <date/julian.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/CopenhagenZone.h"

namespace qv {

namespace {

using Millis = std::chrono::duration<std::int64_t, std::milli>;
using SysMillis = date::sys_time<Millis>;

constexpr std::int64_t kUnixOffsetMillis = 978307200000;

// Whole milliseconds, earlier side: the fraction is cut, also before 1970. The value is first rounded to
// the microsecond so that 59.999 stored as 59.99899999... still shows 999.
SysMillis toSysMillis(Date date) {
  // Out-of-range and NaN inputs are pinned to stay inside the calendar's years (and defined behaviour).
  constexpr double kLimit = 900'000'000'000.0;
  const double seconds = std::isnan(date.seconds) ? 0.0 : std::clamp(date.seconds, -kLimit, kLimit);
  const double micros = std::round(seconds * 1e6);
  const double millis = std::floor(micros / 1000.0);
  return SysMillis(Millis(static_cast<std::int64_t>(millis) + kUnixOffsetMillis));
}

// Like the platform's calendar, days before the Gregorian reform are shown in the Julian calendar (the
// distant past is 0001-01-01 there).
constexpr date::sys_days kGregorianReform = date::sys_days{date::year{1582} / 10 / 15};

struct CivilDate {
  int year;
  unsigned month, day;
};

CivilDate civilDate(date::sys_days days) {
  if (days < kGregorianReform) {
    const julian::year_month_day ymd{days};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
  }
  const date::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::optional<date::local_days> localDays(int year, unsigned month, unsigned day) {
  const date::year_month_day gregorian{date::year{year}, date::month{month}, date::day{day}};
  if (gregorian.ok() && date::sys_days{gregorian} >= kGregorianReform) return date::local_days{gregorian};
  const julian::year_month_day julianDate{julian::year{year}, julian::month{month}, julian::day{day}};
  if (!julianDate.ok() || date::sys_days{julianDate} >= kGregorianReform) return std::nullopt;
  return date::local_days{date::sys_days{julianDate}.time_since_epoch()};
}

struct LocalFields {
  int year;
  unsigned month, day;
  int hour, minute, second, millisecond;
};

LocalFields localFields(Date date) {
  const SysMillis utc = toSysMillis(date);
  const std::chrono::seconds offset{
      CopenhagenZone::offsetAt(std::chrono::floor<std::chrono::seconds>(utc).time_since_epoch().count())};
  const auto local = utc.time_since_epoch() + offset;
  const auto days = std::chrono::floor<date::days>(local);
  const CivilDate civil = civilDate(date::sys_days{days});
  const date::hh_mm_ss<Millis> time{local - days};
  return {civil.year,
          civil.month,
          civil.day,
          static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count()),
          static_cast<int>(time.subseconds().count())};
}

template <class... Args>
std::string print(const char* pattern, Args... args) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, pattern, args...);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "yyyy-MM-dd'T'HH:mm:ss" and, with `withMillis`, ".SSS"; the whole text must match.
std::optional<Date> parseLocal(std::string_view text, bool withMillis) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second, millis = 0;
  const bool shaped =
      readDigits(text, pos, 4, year) && expect(text, pos, '-') && readDigits(text, pos, 2, month) &&
      expect(text, pos, '-') && readDigits(text, pos, 2, day) && expect(text, pos, 'T') &&
      readDigits(text, pos, 2, hour) && expect(text, pos, ':') && readDigits(text, pos, 2, minute) &&
      expect(text, pos, ':') && readDigits(text, pos, 2, second) &&
      (!withMillis || (expect(text, pos, '.') && readDigits(text, pos, 3, millis))) && pos == text.size();
  if (!shaped) return std::nullopt;
  const auto days = localDays(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (!days || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  const auto localSeconds =
      *days + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
  const auto zone = CopenhagenZone::resolve(localSeconds.time_since_epoch().count());
  // A skipped wall time (spring) names no instant; a repeated one (autumn) takes the earlier instant.
  if (zone.kind == CopenhagenZone::LocalTime::Kind::skipped) return std::nullopt;
  const std::chrono::seconds offset{zone.offsetBefore};
  const auto utcSeconds = localSeconds.time_since_epoch() - offset;
  const double unix = static_cast<double>(utcSeconds.count()) + millis / 1000.0;
  return Date::fromUnix(unix);
}

#ifndef QV_VERSION
// A copy of the number here would drift from the project's version unnoticed.
#error "QV_VERSION (the CMake project version) must be defined by the build"
#endif

}  // namespace

std::string formatConsoleTime(Date date) {
  const LocalFields f = localFields(date);
  return print("%02d:%02d:%02d:%03d", f.hour, f.minute, f.second, f.millisecond);
}

std::string formatLogNameTimestamp(Date date) {
  const LocalFields f = localFields(date);
  return print("%04d%02u%02u-%02d%02d%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string formatNotify(Date date) {
  const LocalFields f = localFields(date);
  return print("%02u-%02u-%04d %02d:%02d", f.day, f.month, f.year, f.hour, f.minute);
}

std::string formatUpload(Date date) {
  const LocalFields f = localFields(date);
  return print("%04d-%02u-%02uT%02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute, f.second,
               f.millisecond);
}

std::optional<Date> parseUploadTimestamp(std::string_view text) {
  if (auto date = parseLocal(text, true)) return date;
  return parseLocal(text, false);
}

std::string formatTimeIntervalByMinutes(double seconds) {
  const double minutes = std::trunc(seconds / 60.0);
  std::int64_t n = 0;
  if (std::isfinite(minutes) && std::fabs(minutes) < 9.2e18) n = static_cast<std::int64_t>(minutes);
  if (n == 1) return "1 minut";
  return std::to_string(n) + " minutter";
}

const std::string& versionNumber() {
  static const std::string version = [] {
    std::string text = QV_VERSION;
    return text.empty() ? std::string("0") : text;
  }();
  return version;
}

}  // namespace qv
