#pragma once

// Puts a top-level window on every workspace of an EWMH window manager. Free of X11 headers, so that the Qt
// side can lend its own connection.
#include <cstdint>
#include <string>

#include "platform/StickyWindow.h"

struct xcb_connection_t;

namespace qv::platform::x11 {

// States to add next to _NET_WM_STATE_STICKY.
using platform::StickyHints;

// Adds _NET_WM_STATE_STICKY (and the hinted states) to the window's _NET_WM_STATE, keeping the states already
// there, and sets _NET_WM_DESKTOP to 0xFFFFFFFF (all desktops). Call it before the window is first mapped:
// the window manager reads both properties at map time, while a mapped window would have to ask it with
// client messages. Waits for the server to take every request; false when it refused one.
bool makeStickyBeforeMap(xcb_connection_t* connection, std::uint32_t window, StickyHints hints = {});

// The same on a connection of its own to `display` (empty: $DISPLAY), for a caller that cannot lend its
// connection; false when the display cannot be opened.
bool makeStickyBeforeMap(std::uint32_t window, StickyHints hints = {}, const std::string& display = {});

}  // namespace qv::platform::x11
