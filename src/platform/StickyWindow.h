#pragma once

#include <cstdint>

namespace qv::platform {

// States a window asks for beside being shown on every workspace.
struct StickyHints {
  bool above = false;
  bool skipTaskbar = false;
  bool skipPager = false;
};

// Puts a top-level window on every workspace of the desktop, for the logo that must stay in sight.
class StickyWindow {
 public:
  virtual ~StickyWindow() = default;
  // Marks the window sticky (and as `hints` asks), keeping the states it already has. Before the window is
  // first shown: the window manager reads the marks when the window appears. False when the display
  // refused or cannot be reached.
  virtual bool makeStickyBeforeMap(std::uint32_t window, StickyHints hints) = 0;
};

}  // namespace qv::platform
