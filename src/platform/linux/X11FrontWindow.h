#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <vector>

#include "platform/linux/XcbRoundTrip.h"

namespace qv::platform::x11 {

// Which window the student sees in front. The input focus alone does not tell: any client may give it to a
// window nobody sees (a 1x1 override-redirect window, one off the screen or under a browser) while the
// student reads, scrolls and clicks a browser with the mouse. So the focus decides only when its window is
// seen, that is when all of these hold:
// - its top-level is viewable, can be drawn (not InputOnly) and its bounding shape is not empty;
// - its opacity is not below kMinOpacity, where a compositing manager runs (without one, opacity shows
//   nothing);
// - its client window is viewable and at least kMinSide pixels wide and high;
// - at least kMinVisibleArea of the top-level's pixels lie on its screen and are not covered by the seen
//   windows stacked above it.
// Otherwise, and when no window has the focus, the front window is the topmost seen window of the pointer's
// screen that is under the pointer or shows at least half of that screen; none when no window is such.
struct FrontRule {
  static constexpr int kMinSide = 16;
  static constexpr long long kMinVisibleArea = 32 * 32;
  static constexpr double kMinOpacity = 0.05;
};

// What the rule asks the server about.
struct FrontAtoms {
  xcb_atom_t wmState = XCB_ATOM_NONE;
  xcb_atom_t opacity = XCB_ATOM_NONE;  // _NET_WM_WINDOW_OPACITY
  bool hasShape = false;
  struct Screen {
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t compositor = XCB_ATOM_NONE;  // _NET_WM_CM_Sn: owned while a compositing manager runs
  };
  std::vector<Screen> screens;
};

struct FrontWindow {
  xcb_window_t topLevel = XCB_WINDOW_NONE;
  xcb_window_t client = XCB_WINDOW_NONE;  // the managed window inside a frame, else the top-level
};

// The front window by the rule above. `focusTop` and `focusClient` are the focus's top-level and client
// (XCB_WINDOW_NONE when no window holds the focus) on the screen of `focusRoot`.
std::optional<FrontWindow> seenFrontWindow(xcb::RoundTrips& trips, const FrontAtoms& atoms,
                                           xcb_window_t focusRoot, xcb_window_t focusTop,
                                           xcb_window_t focusClient);

}  // namespace qv::platform::x11
