#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ProcessEnvironment.h"

namespace qv::platform {

// Why this desktop session cannot be observed whole, or none when it can. In a Wayland session an X11
// client (under XWayland) sees only the other X11 programs: their pixels, their windows and the keys
// typed into them, never the rest of the desktop. Capture and input monitoring then count as not granted
// rather than observing half of what the student does.
// The environment alone can be cleared before the client starts; an X server that runs under a Wayland
// compositor names itself among its extensions (`serverExtensions`, empty when not asked).
inline std::optional<std::string> observationLimit(std::string_view sessionType,
                                                   std::string_view waylandDisplay,
                                                   const std::vector<std::string>& serverExtensions = {}) {
  if (sessionType == "wayland") return "Wayland-session (XDG_SESSION_TYPE=wayland)";
  if (!waylandDisplay.empty()) return "Wayland-session (WAYLAND_DISPLAY=" + std::string(waylandDisplay) + ")";
  for (const auto& name : serverExtensions) {
    if (name == "XWAYLAND") return std::string("Wayland-session (X server: XWAYLAND)");
  }
  return std::nullopt;
}

// The same for the process's environment as its entry read it, without asking the X server.
inline std::optional<std::string> observationLimit(const ProcessEnvironment& environment) {
  return observationLimit(environment.sessionType, environment.waylandDisplay);
}

}  // namespace qv::platform
