#include "core/api/DateDecoding.h"

#include <date/date.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/CopenhagenZone.h"

namespace qv {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kUnixOffset = 978307200;

// Wall-clock fields of a date text; the zone offset is applied separately.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
};

// A forward-only reader over a date text; each step either consumes what it asks for or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peekDigit() const { return pos_ < text_.size() && isDigit(text_[pos_]); }
  bool literal(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // Between `least` and `most` decimal digits.
  bool digits(int least, int most, int& out) {
    int count = 0;
    int value = 0;
    while (count < most && peekDigit()) {
      value = value * 10 + (text_[pos_++] - '0');
      ++count;
    }
    out = value;
    return count >= least;
  }
  bool digits(int exactly, int& out) { return digits(exactly, exactly, out); }
  // One or more digits of a fraction of a second; milliseconds are kept, the rest is dropped.
  bool fraction(int& millis) {
    int count = 0;
    millis = 0;
    while (peekDigit()) {
      if (count < 3) millis = millis * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    for (int padded = count; padded < 3; ++padded) millis *= 10;
    return count > 0;
  }
  std::string_view letters() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isLetter(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Seconds since 1970 of the fields read as UTC; none when a field is out of its range.
std::optional<std::int64_t> unixSeconds(const CivilTime& t) {
  const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                 date::day{static_cast<unsigned>(t.day)}};
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  return days * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

Date makeDate(std::int64_t unixWholeSeconds, int millis) {
  // The same expression as encodeBackendDate inverts, so a written date reads back bit for bit.
  return Date(static_cast<double>(unixWholeSeconds - kUnixOffset) + millis / 1000.0);
}

// "yyyy-MM-dd'T'HH:mm:ss", then an optional fraction.
bool scanDateAndTime(Scanner& s, CivilTime& t, bool& hasFraction) {
  if (!(s.digits(4, t.year) && s.literal('-') && s.digits(2, t.month) && s.literal('-') &&
        s.digits(2, t.day) && s.literal('T') && s.digits(2, t.hour) && s.literal(':') &&
        s.digits(2, t.minute) && s.literal(':') && s.digits(2, t.second))) {
    return false;
  }
  hasFraction = s.literal('.');
  return !hasFraction || s.fraction(t.millis);
}

// "+HH:MM", "+HHMM" or "+HH" (or with "-"), as seconds east of UTC.
std::optional<int> scanNumericOffset(Scanner& s) {
  int sign = 0;
  if (s.literal('+')) {
    sign = 1;
  } else if (s.literal('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int hours = 0;
  int minutes = 0;
  if (!s.digits(2, hours) || hours > 23) return std::nullopt;
  if (s.literal(':')) {
    if (!s.digits(2, minutes)) return std::nullopt;
  } else if (s.peekDigit()) {
    if (!s.digits(2, minutes)) return std::nullopt;
  }
  if (minutes > 59) return std::nullopt;
  return sign * (hours * 3600 + minutes * 60);
}

// An RFC 3339 zone designator: "Z" or a numeric offset.
std::optional<int> scanZoneDesignator(Scanner& s) {
  if (s.literal('Z')) return 0;
  return scanNumericOffset(s);
}

// The instant of an internet date-time text with a zone designator; `withFraction` says whether the
// fraction of a second must be there or must not.
std::optional<Date> parseInternet(std::string_view text, bool withFraction) {
  Scanner s(text);
  CivilTime t;
  bool hasFraction = false;
  if (!scanDateAndTime(s, t, hasFraction) || hasFraction != withFraction) return std::nullopt;
  const auto offset = scanZoneDesignator(s);
  if (!offset || !s.atEnd()) return std::nullopt;
  const auto wall = unixSeconds(t);
  if (!wall) return std::nullopt;
  return makeDate(*wall - *offset, t.millis);
}

// Seconds since 1970 of a Copenhagen wall-clock time: the later instant of a repeated hour, the offset
// before the change for a skipped one.
std::int64_t copenhagenToUtc(std::int64_t local) {
  const auto zone = CopenhagenZone::resolve(local);
  const int offset =
      zone.kind == CopenhagenZone::LocalTime::Kind::repeated ? zone.offsetAfter : zone.offsetBefore;
  return local - offset;
}

// A date-time text without zone designator, read as Copenhagen wall time.
std::optional<Date> parseCopenhagenLocal(std::string_view text, bool withFraction) {
  Scanner s(text);
  CivilTime t;
  bool hasFraction = false;
  if (!scanDateAndTime(s, t, hasFraction) || hasFraction != withFraction || !s.atEnd()) return std::nullopt;
  const auto wall = unixSeconds(t);
  if (!wall) return std::nullopt;
  return makeDate(copenhagenToUtc(*wall), t.millis);
}

// The zone of an RFC 1123 date: "GMT", "UTC", "UT", the North American zones of RFC 822, a GMT offset
// such as "GMT+02:00", or a numeric offset such as "+0200".
std::optional<int> scanRfc1123Zone(Scanner& s) {
  if (s.peek('+') || s.peek('-')) return scanNumericOffset(s);
  const std::string_view name = s.letters();
  if (equalsIgnoringCase(name, "GMT") || equalsIgnoringCase(name, "UTC") || equalsIgnoringCase(name, "UT")) {
    if (!s.peek('+') && !s.peek('-')) return 0;
    // "GMT+2", "GMT+02", "GMT+02:00"
    const int sign = s.literal('+') ? 1 : -1;
    if (sign < 0) s.literal('-');
    int hours = 0;
    int minutes = 0;
    if (!s.digits(1, 2, hours) || hours > 23) return std::nullopt;
    if (s.literal(':') && (!s.digits(2, minutes) || minutes > 59)) return std::nullopt;
    return sign * (hours * 3600 + minutes * 60);
  }
  static constexpr std::array<std::pair<std::string_view, int>, 8> kNamed{{{"EST", -5},
                                                                           {"EDT", -4},
                                                                           {"CST", -6},
                                                                           {"CDT", -5},
                                                                           {"MST", -7},
                                                                           {"MDT", -6},
                                                                           {"PST", -8},
                                                                           {"PDT", -7}}};
  for (const auto& [zoneName, hours] : kNamed) {
    if (equalsIgnoringCase(name, zoneName)) return hours * 3600;
  }
  return std::nullopt;
}

// "EEE',' dd MMM yyyy HH':'mm':'ss z"; the day name is checked for spelling, not against the date.
std::optional<Date> parseRfc1123(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Scanner s(text);
  const std::string_view dayName = s.letters();
  bool knownDay = false;
  for (const auto d : kDays) knownDay = knownDay || equalsIgnoringCase(dayName, d);
  CivilTime t;
  if (!knownDay || !s.literal(',') || !s.literal(' ') || !s.digits(1, 2, t.day) || !s.literal(' ')) {
    return std::nullopt;
  }
  const std::string_view monthName = s.letters();
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (equalsIgnoringCase(monthName, kMonths[i])) t.month = static_cast<int>(i) + 1;
  }
  if (t.month == 0 || !s.literal(' ') || !s.digits(4, t.year) || !s.literal(' ') || !s.digits(2, t.hour) ||
      !s.literal(':') || !s.digits(2, t.minute) || !s.literal(':') || !s.digits(2, t.second) ||
      !s.literal(' ')) {
    return std::nullopt;
  }
  const auto offset = scanRfc1123Zone(s);
  if (!offset || !s.atEnd()) return std::nullopt;
  const auto wall = unixSeconds(t);
  if (!wall) return std::nullopt;
  return makeDate(*wall - *offset, 0);
}

// The five readers in the order they are tried.
std::optional<Date> isoFrac(std::string_view text) {
  return parseInternet(text, true);
}
std::optional<Date> iso(std::string_view text) {
  return parseInternet(text, false);
}
std::optional<Date> dkLocalFrac(std::string_view text) {
  return parseCopenhagenLocal(text, true);
}
std::optional<Date> dkLocal(std::string_view text) {
  return parseCopenhagenLocal(text, false);
}
std::optional<Date> rfc1123(std::string_view text) {
  return parseRfc1123(text);
}

// The distant past (0000-12-30T00:00:00.000Z) and 9999-12-31T23:59:59.999Z in milliseconds since 2001.
constexpr std::int64_t kFirstWritableMillis = -63114076800LL * 1000;
constexpr std::int64_t kLastWritableMillis = 252423993599LL * 1000 + 999;

}  // namespace

std::optional<Date> decodeBackendDate(std::string_view text) {
  for (auto* parser : {isoFrac, iso, dkLocalFrac, dkLocal, rfc1123}) {
    if (auto date = parser(text)) {
      // Only what can be written back as a date text.
      const std::int64_t millis = std::llround(date->seconds * 1000.0);
      if (millis < kFirstWritableMillis || millis > kLastWritableMillis) return std::nullopt;
      return date;
    }
  }
  return std::nullopt;
}

std::string encodeBackendDate(Date date) {
  const double millisDouble = date.seconds * 1000.0;
  std::int64_t millis = kFirstWritableMillis;
  if (millisDouble >= static_cast<double>(kLastWritableMillis)) {
    millis = kLastWritableMillis;
  } else if (millisDouble > static_cast<double>(kFirstWritableMillis)) {  // also false for NaN
    millis = std::llround(millisDouble);
  }
  const std::int64_t since2001 = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
  const int fraction = static_cast<int>(millis - since2001 * 1000);
  const std::int64_t unix = since2001 + kUnixOffset;
  const std::int64_t dayCount =
      unix >= 0 ? unix / kSecondsPerDay : -((-unix + kSecondsPerDay - 1) / kSecondsPerDay);
  const std::int64_t secondOfDay = unix - dayCount * kSecondsPerDay;
  const date::year_month_day ymd{date::sys_days{date::days{dayCount}}};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60), fraction);
  return buffer;
}

Result<Date, DecodingError> decodeDate(const nlohmann::json& value, DateForm form) {
  using R = Result<Date, DecodingError>;
  if (form == DateForm::referenceSeconds) {
    if (!value.is_number()) {
      return R::failure(DecodingError::typeMismatch(std::string("Expected a number of seconds but found ") +
                                                    value.type_name()));
    }
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds)) return R::failure(DecodingError::dataCorrupted("Date is not finite"));
    return R::success(Date(seconds));
  }
  if (!value.is_string()) {
    return R::failure(
        DecodingError::typeMismatch(std::string("Expected a date text but found ") + value.type_name()));
  }
  const auto& text = value.get_ref<const std::string&>();
  if (auto date = decodeBackendDate(text)) return R::success(*date);
  return R::failure(DecodingError::dataCorrupted("Unrecognized date: " + text));
}

nlohmann::json encodeDate(Date date, DateForm form) {
  if (form == DateForm::referenceSeconds) return date.seconds;
  return encodeBackendDate(date);
}

}  // namespace qv
