#include "core/CopenhagenZone.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace qv::CopenhagenZone {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// About 31,000 years either side of 1970: inside the calendar's years, far beyond any real date.
constexpr std::int64_t kLimit = 1'000'000'000'000;

std::int64_t lastSundayOneAmUtc(int year, unsigned month) {
  const date::sys_days last{date::year{year} / date::month{month} / date::Sunday[date::last]};
  return last.time_since_epoch().count() * kSecondsPerDay + 3600;
}

int centralEuropeanOffsetAt(std::int64_t utc) {
  const date::sys_days day{date::days{utc / kSecondsPerDay - (utc % kSecondsPerDay < 0 ? 1 : 0)}};
  const int year = static_cast<int>(date::year_month_day{day}.year());
  const bool summer = utc >= lastSundayOneAmUtc(year, 3) && utc < lastSundayOneAmUtc(year, 10);
  return summer ? 7200 : 3600;
}

struct Period {
  std::int64_t begin;  // seconds since 1970 UTC
  int offset;
};

struct ZoneTable {
  std::vector<Period> periods;  // by begin; the first also covers everything before it
  std::int64_t ruleFrom = std::numeric_limits<std::int64_t>::min();  // the fixed rule from here on
};

ZoneTable copyZoneData() {
  ZoneTable table;
  try {
    const date::time_zone* zone = date::locate_zone("Europe/Copenhagen");
    const date::sys_seconds farFuture{date::sys_days{date::year{3000} / 1 / 1}};
    date::sys_seconds at{date::sys_days{date::year::min() / 1 / 1}};
    for (int guard = 0; guard < 100000; ++guard) {
      const date::sys_info info = zone->get_info(at);
      table.periods.push_back({info.begin.time_since_epoch().count(), static_cast<int>(info.offset.count())});
      if (info.end >= farFuture || info.end <= at) break;
      at = info.end;
    }
    // The last listed period runs "for ever" only because the file stops listing changes there.
    table.ruleFrom = table.periods.back().begin;
  } catch (...) {
    table = ZoneTable{};  // no zone data: the fixed rule throughout
  }
  return table;
}

const ZoneTable& zoneTable() {
  // Never destroyed: log lines written by destructors at exit still need it.
  static const ZoneTable* const table = new ZoneTable(copyZoneData());
  return *table;
}

}  // namespace

int offsetAt(std::int64_t unixSeconds) {
  const std::int64_t utc = std::clamp(unixSeconds, -kLimit, kLimit);
  const ZoneTable& table = zoneTable();
  if (utc >= table.ruleFrom) return centralEuropeanOffsetAt(utc);
  const auto after = std::upper_bound(table.periods.begin(), table.periods.end(), utc,
                                      [](std::int64_t t, const Period& p) { return t < p.begin; });
  return after == table.periods.begin() ? table.periods.front().offset : std::prev(after)->offset;
}

LocalTime resolve(std::int64_t localSeconds) {
  const std::int64_t local = std::clamp(localSeconds, -kLimit, kLimit);
  // Changes lie months apart: a day either side brackets at most one of them.
  const int before = offsetAt(local - kSecondsPerDay);
  const int after = offsetAt(local + kSecondsPerDay);
  const bool beforeFits = offsetAt(local - before) == before;
  const bool afterFits = offsetAt(local - after) == after;
  if (before == after || (beforeFits && !afterFits)) return {LocalTime::Kind::unique, before, before};
  if (afterFits && !beforeFits) return {LocalTime::Kind::unique, after, after};
  return {beforeFits ? LocalTime::Kind::repeated : LocalTime::Kind::skipped, before, after};
}

}  // namespace qv::CopenhagenZone
