#include "platform/linux/LogindScreenLockState.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/linux/LogindNames.h"
#include "platform/linux/LogindSession.h"
#include "platform/linux/SdBusHandles.h"

namespace qv::platform::logind {

namespace {

constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

sdbus::Bus open(const std::string& address, bool system, double timeoutSeconds) {
  sdbus::Bus bus = sdbus::openBus(address, system);
  if (bus)
    sd_bus_set_method_call_timeout(bus.get(),
                                   static_cast<std::uint64_t>(std::max(timeoutSeconds, 0.001) * 1e6));
  return bus;
}

}  // namespace

LogindScreenLockState::LogindScreenLockState() : LogindScreenLockState(Options()) {}

LogindScreenLockState::LogindScreenLockState(Options options) : options_(std::move(options)) {}

bool LogindScreenLockState::isLockedOrSaverRunning() {
  return sessionLockedHint() || screenSaverActive();
}

bool LogindScreenLockState::sessionLockedHint() {
  sdbus::Bus bus = open(options_.systemBusAddress, true, options_.callTimeoutSeconds);
  if (!bus) return false;
  const auto path = ownSessionPath(bus.get());
  return path && sessionFlag(bus.get(), *path, "LockedHint").value_or(false);
}

bool LogindScreenLockState::screenSaverActive() {
  sdbus::Bus bus = open(options_.sessionBusAddress, false, options_.callTimeoutSeconds);
  if (!bus) return false;
  sdbus::Error error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus.get(), kScreenSaver, kScreenSaverPath, kScreenSaver, "GetActive",
                                   error.get(), &raw, nullptr);
  sdbus::Message reply(raw);
  if (r < 0) return false;
  int active = 0;
  if (sd_bus_message_read(raw, "b", &active) < 0) return false;
  return active != 0;
}

}  // namespace qv::platform::logind
