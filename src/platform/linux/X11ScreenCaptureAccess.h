#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ScreenCaptureAccess.h"
#include "platform/linux/XcbHandles.h"
#include "platform/linux/XcbRoundTrip.h"

namespace qv::platform::x11 {

// Screen-capture access on an X11 display. X has no per-application grant: access is granted when the
// display opens and a 1x1 capture of the root window succeeds; a server that refuses the capture
// (BadAccess, as an access-control extension answers) declines it, and so do a screen whose pixel
// layout cannot be converted and a Wayland session (only X11 programs could be seen), told by the
// environment or by an X server that names itself XWayland. Nothing can be
// requested. The
// displays sleep when DPMS is enabled and its power level is not "on". One connection serves every call,
// one call at a time; it is opened when first needed and again after it broke. Each call's round trips end
// by kReplySeconds; a server that missed it fails the calls at once until it answers again, and then gets
// a new connection. Any thread may call.
class X11ScreenCaptureAccess final : public ScreenCaptureAccess {
 public:
  static constexpr double kReplySeconds = 2.0;

  // `display` empty: $DISPLAY. `sessionLimit`: the limit the session's environment gives
  // (platform::observationLimit), which holds before the server is asked.
  explicit X11ScreenCaptureAccess(std::string display = {}, std::optional<std::string> sessionLimit = {});

  CaptureCheck checkCapture() override;
  bool preflight() override;
  void requestAccess() override {}
  // The window list of the EWMH window manager (_NET_CLIENT_LIST); the owner is the process named by
  // _NET_WM_PID (its command name); a window carrying _NET_WM_NAME counts as named, an empty name too.
  std::optional<std::string> namedForeignWindowOwner() override;
  bool allDisplaysAsleep() override;
  // The environment's answer, else the X server's (asked once per connection).
  std::optional<std::string> observationLimit() override;

 private:
  // The X server's own answer on `c`; none while it has not answered. With mutex_ held.
  std::optional<std::string> serverLimit(xcb_connection_t* c);

  // The open connection, reopened when it has broken; null when the display cannot be opened (the
  // connection error in `error`). With mutex_ held.
  xcb_connection_t* connection(int* error);

  const std::string display_;
  const std::optional<std::string> sessionLimit_;
  std::mutex mutex_;  // guards the two below and every use of the connection
  xcb::Connection connection_;
  std::unique_ptr<xcb::StallMark> stall_;  // that of connection_
  int screenNumber_ = 0;
  std::optional<std::optional<std::string>> serverLimit_;  // that of connection_, once it answered
};

}  // namespace qv::platform::x11
