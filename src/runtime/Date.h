#pragma once

#include <compare>

namespace qv {

// A point in time: seconds since 2001-01-01 00:00:00 UTC. Stored files and the session file keep dates
// in this form, and the distant past maps onto it directly.
struct Date {
  double seconds = 0;

  constexpr Date() = default;
  constexpr explicit Date(double secondsSinceReference) : seconds(secondsSinceReference) {}

  // Seconds between 1970-01-01 and 2001-01-01.
  static constexpr double kUnixOffset = 978307200.0;

  static constexpr Date fromUnix(double unixSeconds) { return Date(unixSeconds - kUnixOffset); }
  constexpr double unixTime() const { return seconds + kUnixOffset; }

  // 0001-01-01 00:00:00 UTC in the Julian calendar (0000-12-30 proleptic Gregorian): long before any exam.
  static constexpr Date distantPast() { return Date(-63114076800.0); }

  constexpr double timeIntervalSince(Date other) const { return seconds - other.seconds; }
  constexpr Date operator+(double s) const { return Date(seconds + s); }
  constexpr Date operator-(double s) const { return Date(seconds - s); }
  constexpr auto operator<=>(const Date&) const = default;
};

}  // namespace qv
