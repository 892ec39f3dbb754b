#include "core/MasterClock.h"

#include <date/date.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/LoggerUtil.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"

namespace qv {

namespace {

// 2020-01-01 and 2100-01-01, 00:00:00 UTC: a server time outside them is not believed.
constexpr Date kEarliestServerTime = Date::fromUnix(1577836800.0);
constexpr Date kLatestServerTime = Date::fromUnix(4102444800.0);

}  // namespace

MasterClock::MasterClock(std::shared_ptr<DefaultsSuite> defaults, LoggerUtil* logger)
    : refDate_(wallNow()), refTicks_(ticksNow()), defaults_(std::move(defaults)), logger_(logger) {
  persist();
}

std::uint64_t MasterClock::ticksNow() {
  const double seconds = continuousNow();
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(seconds / kSecondsPerTick));
}

Date MasterClock::now() const {
  Date date;
  std::uint64_t ticks = 0;
  {
    std::lock_guard guard(lock_);
    date = refDate_;
    ticks = refTicks_;
  }
  // Signed difference: a reading can never be older than the anchor, but stay exact if it were.
  const auto elapsed = static_cast<std::int64_t>(ticksNow() - ticks);
  return date + static_cast<double>(elapsed) * kSecondsPerTick;
}

void MasterClock::adjustIfSkewed(Date serverTime, double threshold) {
  // Written as a negated range so that NaN counts as implausible.
  if (!(serverTime > kEarliestServerTime && serverTime < kLatestServerTime)) {
    if (logger_)
      logger_->write("Server-tid ignoreret (urimelig): " + describe(serverTime), LogLevel::warning);
    return;
  }
  const double skew = serverTime.timeIntervalSince(now());
  if (std::fabs(skew) > threshold) {
    if (logger_) {
      logger_->write("Uret rettes " + std::to_string(static_cast<long long>(skew)) + " sek. efter server-tid",
                     LogLevel::info);
    }
    updateFromServer(serverTime);
  }
}

void MasterClock::updateFromServer(Date date) {
  const std::string line = "MasterClock: time was updated from server, old time: " + describe(now()) +
                           ", new time: " + describe(date) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  {
    std::lock_guard guard(lock_);
    refDate_ = date;
    refTicks_ = ticksNow();
  }
  persist();
}

void MasterClock::persist() {
  if (!defaults_) return;
  Date date;
  std::uint64_t ticks = 0;
  {
    std::lock_guard guard(lock_);
    date = refDate_;
    ticks = refTicks_;
  }
  defaults_->set("clock.refDate", date.seconds);
  defaults_->set("clock.refTicks", ticks);
}

std::string MasterClock::describe(Date date) {
  // Beyond year 9999 (or NaN) the calendar fields are meaningless; say so instead of overflowing.
  if (!(std::fabs(date.seconds) < 2.5e11)) return "<invalid date> +0000";
  using namespace std::chrono;
  const sys_seconds whole{floor<seconds>(duration<double>(date.unixTime()))};
  const auto day = floor<date::days>(whole);
  const auto time = date::hh_mm_ss<seconds>(whole - day);
  // Days before 1582-10-15 are told in the Julian calendar, as the system's calendar does.
  long long year;
  unsigned month, dayOfMonth;
  const long long julianDay = day.time_since_epoch().count() + 2440588LL;
  if (julianDay < 2299161 && julianDay >= 0) {
    const long long c = julianDay + 32082;
    const long long d = (4 * c + 3) / 1461;
    const long long e = c - 1461 * d / 4;
    const long long m = (5 * e + 2) / 153;
    dayOfMonth = static_cast<unsigned>(e - (153 * m + 2) / 5 + 1);
    month = static_cast<unsigned>(m + 3 - 12 * (m / 10));
    year = d - 4800 + m / 10;
  } else {
    const date::year_month_day ymd{day};
    year = static_cast<int>(ymd.year());
    month = static_cast<unsigned>(ymd.month());
    dayOfMonth = static_cast<unsigned>(ymd.day());
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d:%02d +0000", year, month, dayOfMonth,
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace qv
