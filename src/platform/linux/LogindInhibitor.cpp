#include "platform/linux/LogindInhibitor.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/linux/LogindNames.h"
#include "platform/linux/SdBusHandles.h"

namespace qv::platform::logind {

namespace {

// What logind's list of inhibitors shows.
constexpr const char* kWho = "Quorvantis";
constexpr const char* kWhy = "Gemmer prøvens session før maskinen lukker";

}  // namespace

LogindInhibitor::LogindInhibitor() : LogindInhibitor(Options()) {}

LogindInhibitor::LogindInhibitor(Options options) : options_(std::move(options)) {}

bool LogindInhibitor::hold() {
  std::lock_guard lock(mutex_);
  if (hold_) return true;
  sdbus::Bus bus = sdbus::openBus(options_.systemBusAddress, true);
  if (!bus) return false;
  sd_bus_set_method_call_timeout(
      bus.get(), static_cast<std::uint64_t>(std::max(options_.callTimeoutSeconds, 0.001) * 1e6));
  sdbus::Error error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus.get(), kLogind, kManagerPath, kManager, "Inhibit", error.get(), &raw,
                                   "ssss", "sleep:shutdown", kWho, kWhy, "delay");
  sdbus::Message reply(raw);
  if (r < 0) return false;
  int fd = -1;
  if (sd_bus_message_read(raw, "h", &fd) < 0 || fd < 0) return false;
  // The descriptor belongs to the message; keep a copy of our own.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own) return false;
  hold_ = std::move(own);

  std::uint64_t microseconds = 0;
  sdbus::Error propertyError;
  if (sd_bus_get_property_trivial(bus.get(), kLogind, kManagerPath, kManager, "InhibitDelayMaxUSec",
                                  propertyError.get(), 't', &microseconds) >= 0 &&
      microseconds > 0) {
    maxDelaySeconds_ = static_cast<double>(microseconds) / 1e6;
  }
  return true;
}

void LogindInhibitor::release() {
  std::lock_guard lock(mutex_);
  hold_.reset();
}

bool LogindInhibitor::isHeld() const {
  std::lock_guard lock(mutex_);
  return hold_.valid();
}

double LogindInhibitor::maxDelaySeconds() const {
  std::lock_guard lock(mutex_);
  return maxDelaySeconds_;
}

}  // namespace qv::platform::logind
