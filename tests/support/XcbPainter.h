#pragma once

// A test's own X client: it keeps the server in use (Xvfb starts over when its last client leaves, and
// with it go the monitors set with xrandr), shows plain coloured windows, drives DPMS and reads back what
// the screen shows.
#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/XcbHandles.h"
#include "support/XcbQueries.h"

namespace qv::test {

class XcbPainter {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<XcbPainter> connect(const std::string& display) {
    auto opened = platform::xcb::connect(display);
    if (!opened) return nullptr;
    std::unique_ptr<XcbPainter> painter(new XcbPainter());
    painter->screen_ = platform::xcb::screenOf(opened->connection.get(), opened->screenNumber);
    if (!painter->screen_) return nullptr;
    painter->connection_ = std::move(opened->connection);
    return painter;
  }

  // Maps a window without decorations at (x, y) on the root, filled with 0xRRGGBB; waits until the
  // server has drawn it.
  xcb_window_t showWindow(int x, int y, int width, int height, std::uint32_t rgb) {
    xcb_connection_t* c = connection_.get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    sync();
    return window;
  }

  // The root window: the desktop behind every other window (fill() paints it).
  xcb_window_t root() const { return screen_->root; }

  // Repaints a window in another colour.
  void fill(xcb_window_t window, std::uint32_t rgb) {
    xcb_connection_t* c = connection_.get();
    xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, window, 0, 0, 0, 0);
    sync();
  }

  // Turns DPMS on and forces the power level; false when the server has no DPMS or refuses.
  bool forceDpms(std::uint16_t level) {
    xcb_connection_t* c = connection_.get();
    const xcb_query_extension_reply_t* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
    if (!dpms || !dpms->present) return false;
    platform::xcb::Reply<xcb_generic_error_t> enableError(xcb_request_check(c, xcb_dpms_enable_checked(c)));
    platform::xcb::Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_dpms_force_level_checked(c, level)));
    return enableError == nullptr && error == nullptr;
  }

  // What the screen shows in a rectangle of the root window, as 0xRRGGBB row by row; empty when the
  // server refused (a rectangle outside the screen) or the screen is not 24 bits deep in 32-bit pixels.
  std::vector<std::uint32_t> capture(int x, int y, int width, int height) {
    xcb_connection_t* c = connection_.get();
    platform::xcb::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr));
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (!image || image->depth != 24 ||
        xcb_get_image_data_length(image.get()) < static_cast<int>(count * 4)) {
      return {};
    }
    std::vector<std::uint32_t> pixels(count);
    std::memcpy(pixels.data(), xcb_get_image_data(image.get()), count * 4);
    for (auto& pixel : pixels) pixel &= 0xFFFFFF;
    return pixels;
  }

  // The atom of a name (a monitor's ID).
  xcb_atom_t atom(const std::string& name) { return internAtom(connection_.get(), name); }

  // Replaces a property of any window, as any client may (`format` 8 or 32, `count` elements).
  void setProperty(xcb_window_t window, const std::string& name, xcb_atom_t type, std::uint8_t format,
                   std::uint32_t count, const void* data) {
    xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window, atom(name), type, format, count,
                        data);
    sync();
  }
  void deleteProperty(xcb_window_t window, const std::string& name) {
    xcb_delete_property(connection_.get(), window, atom(name));
    sync();
  }

  xcb_connection_t* get() const { return connection_.get(); }

  // One round trip: every request sent before it has been carried out.
  void sync() {
    xcb_connection_t* c = connection_.get();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

 private:
  XcbPainter() = default;
  platform::xcb::Connection connection_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace qv::test
