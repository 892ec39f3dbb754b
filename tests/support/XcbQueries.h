#pragma once

// What a test reads back from an X server: atoms, 32-bit properties, whether a window is viewable and
// whether a selection has an owner. Each call is one round trip; a failed request reads as "none".
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/XcbHandles.h"

namespace qv::test {

// XCB_ATOM_NONE when the server does not answer.
inline xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
  platform::xcb::Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The first 64 values of a format-32 property; empty when it is missing or of another format.
inline std::vector<std::uint32_t> property32(xcb_connection_t* c, xcb_window_t window,
                                             const std::string& name, xcb_atom_t type) {
  platform::xcb::Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, internAtom(c, name), type, 0, 64), nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

inline bool windowViewable(xcb_connection_t* c, xcb_window_t window) {
  platform::xcb::Reply<xcb_get_window_attributes_reply_t> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

inline bool selectionOwned(xcb_connection_t* c, const std::string& selection) {
  const xcb_atom_t atom = internAtom(c, selection);
  if (atom == XCB_ATOM_NONE) return false;
  platform::xcb::Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace qv::test
