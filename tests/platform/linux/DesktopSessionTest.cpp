// Whether the desktop session can be observed whole: from the environment, and from the X server's own
// extensions, which the student cannot clear.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopSession.h"

namespace qv::platform {
namespace {

TEST(DesktopSessionTest, AWaylandSessionIsToldByTheEnvironmentOrByAnXWaylandServer) {
  const std::vector<std::string> xorg = {"BIG-REQUESTS", "MIT-SHM", "RANDR", "XInputExtension", "XFIXES"};
  const std::vector<std::string> xwayland = {"BIG-REQUESTS", "MIT-SHM", "XWAYLAND", "XInputExtension"};
  struct Case {
    const char* name;
    const char* sessionType;
    const char* waylandDisplay;
    std::vector<std::string> extensions;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Xorg, nothing set", "x11", "", xorg, std::nullopt},
      {"Xorg, server not asked", "", "", {}, std::nullopt},
      {"the environment says wayland", "wayland", "", xorg, "Wayland-session (XDG_SESSION_TYPE=wayland)"},
      {"a Wayland display is named", "x11", "wayland-0", xorg, "Wayland-session (WAYLAND_DISPLAY=wayland-0)"},
      {"a cleared environment on XWayland", "", "", xwayland, "Wayland-session (X server: XWAYLAND)"},
      {"an environment claiming X11 on XWayland", "x11", "", xwayland,
       "Wayland-session (X server: XWAYLAND)"},
      {"only the exact name counts", "x11", "", {"XWAYLAND-LIKE", "xwayland"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(observationLimit(c.sessionType, c.waylandDisplay, c.extensions), c.expected);
  }
}

}  // namespace
}  // namespace qv::platform
