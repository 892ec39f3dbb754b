#include "platform/linux/X11StickyWindow.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "platform/linux/XcbHandles.h"

namespace qv::platform::x11 {
namespace {

constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
// Far more states than any window manager defines.
constexpr std::uint32_t kMaxStates = 64;

enum AtomIndex { wmState, sticky, above, skipTaskbar, skipPager, wmDesktop, atomCount };
constexpr std::array<std::string_view, atomCount> kAtomNames = {"_NET_WM_STATE",
                                                                "_NET_WM_STATE_STICKY",
                                                                "_NET_WM_STATE_ABOVE",
                                                                "_NET_WM_STATE_SKIP_TASKBAR",
                                                                "_NET_WM_STATE_SKIP_PAGER",
                                                                "_NET_WM_DESKTOP"};

// All names in one round trip; empty when one could not be interned.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* c) {
  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (std::size_t i = 0; i < atomCount; ++i) {
    cookies[i] =
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  }
  std::vector<xcb_atom_t> atoms;
  for (const auto cookie : cookies) {
    xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    if (reply && reply->atom != XCB_ATOM_NONE) atoms.push_back(reply->atom);
  }
  if (atoms.size() != atomCount) atoms.clear();
  return atoms;
}

// The states the window carries now (none on a fresh window).
std::vector<xcb_atom_t> currentStates(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, kMaxStates), nullptr));
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return {};
  const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<xcb_atom_t>(values, values + std::max(count, 0));
}

bool accepted(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb::Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  return !error;
}

}  // namespace

bool makeStickyBeforeMap(xcb_connection_t* connection, std::uint32_t window, StickyHints hints) {
  if (!connection || xcb_connection_has_error(connection) || window == XCB_WINDOW_NONE) return false;
  const auto atoms = internAtoms(connection);
  if (atoms.empty()) return false;

  std::vector<xcb_atom_t> states = currentStates(connection, window, atoms[wmState]);
  auto add = [&](xcb_atom_t state) {
    if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
  };
  add(atoms[sticky]);
  if (hints.above) add(atoms[above]);
  if (hints.skipTaskbar) add(atoms[skipTaskbar]);
  if (hints.skipPager) add(atoms[skipPager]);

  const auto stateCookie =
      xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window, atoms[wmState], XCB_ATOM_ATOM,
                                  32, static_cast<std::uint32_t>(states.size()), states.data());
  const auto desktopCookie = xcb_change_property_checked(
      connection, XCB_PROP_MODE_REPLACE, window, atoms[wmDesktop], XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
  const bool stateSet = accepted(connection, stateCookie);
  const bool desktopSet = accepted(connection, desktopCookie);
  return stateSet && desktopSet;
}

bool makeStickyBeforeMap(std::uint32_t window, StickyHints hints, const std::string& display) {
  auto opened = xcb::connect(display);
  if (!opened) return false;
  // The checks above wait for the server, so the properties are in place before this connection closes.
  return makeStickyBeforeMap(opened->connection.get(), window, hints);
}

}  // namespace qv::platform::x11
