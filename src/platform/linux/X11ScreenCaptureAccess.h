#pragma once

#include <string>

#include "platform/ScreenCaptureAccess.h"

namespace qv::platform::x11 {

// Screen-capture access on an X11 display. X has no per-application grant: access is granted when the
// display opens and a 1x1 capture of the root window succeeds; a server that refuses the capture
// (BadAccess, as an access-control extension answers) declines it. Nothing can be requested. The
// displays sleep when DPMS is enabled and its power level is not "on". Every call opens a connection
// of its own, so any thread may call.
class X11ScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  // `display` empty: $DISPLAY.
  explicit X11ScreenCaptureAccess(std::string display = {});

  CaptureCheck checkCapture() override;
  bool preflight() override;
  void requestAccess() override {}
  // The window list of the EWMH window manager (_NET_CLIENT_LIST); the owner is the process named by
  // _NET_WM_PID (its command name); a window carrying _NET_WM_NAME counts as named, an empty name too.
  std::optional<std::string> namedForeignWindowOwner() override;
  bool allDisplaysAsleep() override;

 private:
  const std::string display_;
};

}  // namespace qv::platform::x11
