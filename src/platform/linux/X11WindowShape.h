#pragma once

// The window shape on X11 through the Shape extension, on a connection the caller lends (the toolkit's
// own, so that the shape applies to the window it made). Free of X11 headers.
#include <cstdint>
#include <vector>

#include "platform/WindowShape.h"

struct xcb_connection_t;

namespace qv::platform::x11 {

class X11WindowShape final : public WindowShape {
 public:
  // `connection` must outlive this object.
  explicit X11WindowShape(xcb_connection_t* connection);

  // True when the window's screen has an owner of the _NET_WM_CM_S<n> selection.
  bool compositing(std::uint32_t window) override;
  // Sets the bounding shape; waits for the server's answer.
  bool setShape(std::uint32_t window, const std::vector<ShapeRect>& rects) override;

 private:
  xcb_connection_t* const connection_;
};

}  // namespace qv::platform::x11
