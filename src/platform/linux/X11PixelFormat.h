#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::platform::x11 {

// How a screen's pixels lie in an image the server sends (ZPixmap): bits per pixel, byte order and
// where each colour sits. Captures are handed on as BGRX; other true-colour layouts (16-bit 565,
// 30-bit 10-10-10) are converted.
struct PixelFormat {
  int bitsPerPixel = 32;
  bool lsbFirst = true;
  std::uint32_t redMask = 0xFF0000;
  std::uint32_t greenMask = 0x00FF00;
  std::uint32_t blueMask = 0x0000FF;

  // Pixels already lie in memory as B, G, R, X bytes.
  bool isBgrx() const {
    return bitsPerPixel == 32 && lsbFirst && redMask == 0xFF0000 && greenMask == 0x00FF00 &&
           blueMask == 0x0000FF;
  }
  // Bytes of one row of `width` pixels: rows are padded to the server's 32-bit scanline unit.
  std::size_t rowBytes(int width) const {
    return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 31) / 32) * 4;
  }
};

// The format of the root window's pixels; none, with the reason in `why`, when it cannot be converted
// (a palette visual, a packed 24-bit or an 8-bit layout, masks that are not runs of bits).
std::optional<PixelFormat> rootPixelFormat(const xcb_setup_t* setup, const xcb_screen_t* screen,
                                           std::string* why);

// Converts `height` rows of `format` pixels (`sourceStride` bytes apart) into tightly packed BGRX at `out`
// (width * 4 bytes a row). Each colour is scaled to 8 bits.
void convertToBgrx(const PixelFormat& format, const std::uint8_t* source, std::size_t sourceStride, int width,
                   int height, std::uint8_t* out);

}  // namespace qv::platform::x11
