#pragma once

#include <cstdint>
#include <vector>

namespace qv::platform {

// One rectangle of a window's shape, in the window's own coordinates.
struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Cuts a top-level window to a shape, for desktops that cannot show its transparent pixels: without a
// compositing manager those pixels are drawn opaque (black) over whatever lies behind.
class WindowShape {
 public:
  virtual ~WindowShape() = default;
  // Whether a compositing manager blends the screen of `window` now; then no shape is needed.
  virtual bool compositing(std::uint32_t window) = 0;
  // Limits the window's drawn and clickable area to the union of `rects`. False when the display
  // refused it or cannot shape windows; the window then stays whole.
  virtual bool setShape(std::uint32_t window, const std::vector<ShapeRect>& rects) = 0;
};

}  // namespace qv::platform
