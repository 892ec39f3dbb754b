#pragma once

#include <optional>
#include <string>

#include "platform/linux/SdBusHandles.h"

namespace qv::platform::logind {

// The object path of the caller's own logind session on the system bus `bus`: the session of this
// process, else logind's "auto" session of the caller; none when neither answer holds a path.
std::optional<std::string> ownSessionPath(sd_bus* bus);

// A boolean property ("Active", "LockedHint") of the session object at `path`; none when it cannot be read.
std::optional<bool> sessionFlag(sd_bus* bus, const std::string& path, const char* name);

}  // namespace qv::platform::logind
