#pragma once

// Pixels in memory as the platform hands them over (a captured display, a decoded clipboard image).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::platform {

// Byte order of one 4-byte pixel. X11 captures are BGRX (the fourth byte is unused); decoded images are RGBA.
enum class PixelLayout { BGRX, RGBA };

// A view of pixels owned elsewhere; `stride` is the byte distance between two rows (at least width * 4).
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  PixelLayout layout = PixelLayout::BGRX;
};

// Owned pixels, tightly packed (stride = width * 4).
struct PixelImage {
  int width = 0;
  int height = 0;
  PixelLayout layout = PixelLayout::RGBA;
  std::vector<std::uint8_t> bytes;

  PixelView view() const {
    return PixelView{bytes.data(), width, height, static_cast<std::size_t>(width) * 4, layout};
  }
};

}  // namespace qv::platform
