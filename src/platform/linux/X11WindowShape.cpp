#include "platform/linux/X11WindowShape.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "platform/linux/XcbHandles.h"

namespace qv::platform::x11 {
namespace {

// A shape far beyond any logo's; more would only be a caller's fault.
constexpr std::size_t kMaxRects = 4096;

// The number of the screen whose root holds `window`; none when the window is gone.
std::optional<int> screenNumberOf(xcb_connection_t* c, xcb_window_t window) {
  xcb::Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  if (!geometry) return std::nullopt;
  int number = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it), ++number) {
    if (it.data->root == geometry->root) return number;
  }
  return std::nullopt;
}

std::int16_t clamp16(int value) {
  return static_cast<std::int16_t>(std::clamp<int>(value, std::numeric_limits<std::int16_t>::min(),
                                                   std::numeric_limits<std::int16_t>::max()));
}

std::uint16_t clampU16(int value) {
  return static_cast<std::uint16_t>(std::clamp<int>(value, 0, std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace

X11WindowShape::X11WindowShape(xcb_connection_t* connection) : connection_(connection) {}

bool X11WindowShape::compositing(std::uint32_t window) {
  xcb_connection_t* c = connection_;
  const auto screen = screenNumberOf(c, window);
  if (!screen) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(*screen);
  xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  // Never interned: no manager ever claimed it.
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  xcb::Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

bool X11WindowShape::setShape(std::uint32_t window, const std::vector<ShapeRect>& rects) {
  xcb_connection_t* c = connection_;
  if (rects.size() > kMaxRects) return false;
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (!shape || !shape->present) return false;
  std::vector<xcb_rectangle_t> list;
  list.reserve(rects.size());
  for (const ShapeRect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    list.push_back(xcb_rectangle_t{clamp16(r.x), clamp16(r.y), clampU16(r.width), clampU16(r.height)});
  }
  const xcb_void_cookie_t cookie =
      xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                                   window, 0, 0, static_cast<std::uint32_t>(list.size()), list.data());
  xcb::Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  return !error;
}

}  // namespace qv::platform::x11
