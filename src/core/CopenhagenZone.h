#pragma once

#include <cstdint>

// Copenhagen's offset from UTC, the one rule behind every Copenhagen wall time the program writes or
// reads. It comes from the system's zone data where that lists the changes, and from the Central
// European rule (summer time from 01:00 UTC on the last Sunday of March to 01:00 UTC on the last Sunday
// of October) after the last change the data lists (zone files stop in 2037) or when the system has no
// data for the zone. The data is copied on first use and kept for the life of the process, so the
// answers stay available while static objects are destroyed at exit. Safe to call from any thread.
namespace qv::CopenhagenZone {

// Seconds east of UTC at `unixSeconds` (seconds since 1970 UTC).
int offsetAt(std::int64_t unixSeconds);

// How a wall-clock time maps to instants.
struct LocalTime {
  enum class Kind { unique, skipped, repeated };
  Kind kind = Kind::unique;
  // The offsets before and after a change next to the wall time; both the one offset when unique.
  // Skipped (spring): no instant shows this wall time. Repeated (autumn): `offsetBefore` gives the
  // earlier instant, `offsetAfter` the later one.
  int offsetBefore = 0;
  int offsetAfter = 0;
};

// `localSeconds`: a Copenhagen wall-clock time counted like seconds since 1970 UTC.
LocalTime resolve(std::int64_t localSeconds);

}  // namespace qv::CopenhagenZone
