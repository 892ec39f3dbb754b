#include "platform/linux/LogindSession.h"

#include <unistd.h>

#include <cstdint>

#include "platform/linux/LogindNames.h"

namespace qv::platform::logind {

namespace {

std::optional<std::string> callForPath(sd_bus* bus, const char* member, const char* types, auto argument) {
  sdbus::Error error;
  sd_bus_message* raw = nullptr;
  const int r =
      sd_bus_call_method(bus, kLogind, kManagerPath, kManager, member, error.get(), &raw, types, argument);
  sdbus::Message reply(raw);
  if (r < 0) return std::nullopt;
  // Only a reply that holds an object path names the session.
  const char* path = nullptr;
  if (sd_bus_message_read(raw, "o", &path) <= 0 || !path) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::optional<std::string> ownSessionPath(sd_bus* bus) {
  if (auto path = callForPath(bus, "GetSessionByPID", "u", static_cast<std::uint32_t>(::getpid()))) {
    return path;
  }
  return callForPath(bus, "GetSession", "s", "auto");
}

std::optional<bool> sessionFlag(sd_bus* bus, const std::string& path, const char* name) {
  sdbus::Error error;
  int value = 0;
  if (sd_bus_get_property_trivial(bus, kLogind, path.c_str(), kSession, name, error.get(), 'b', &value) < 0) {
    return std::nullopt;
  }
  return value != 0;
}

}  // namespace qv::platform::logind
