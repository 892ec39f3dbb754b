#include "platform/linux/X11PixelFormat.h"

#include <array>
#include <bit>
#include <vector>

namespace qv::platform::x11 {
namespace {

constexpr int kMaxChannelBits = 16;

// A mask made of one run of at least one and at most 16 set bits.
bool usableMask(std::uint32_t mask) {
  if (mask == 0) return false;
  const std::uint32_t run = mask >> std::countr_zero(mask);
  return (run & (run + 1)) == 0 && std::popcount(run) <= kMaxChannelBits;
}

// A colour's bits in a pixel value, scaled to 0..255 through a table of every value it can take.
class Channel {
 public:
  explicit Channel(std::uint32_t mask) : shift_(std::countr_zero(mask)), max_(mask >> shift_) {
    scale_.resize(max_ + 1);
    for (std::uint32_t v = 0; v <= max_; ++v)
      scale_[v] = static_cast<std::uint8_t>((v * 255 + max_ / 2) / max_);
  }
  std::uint8_t of(std::uint32_t pixel) const { return scale_[(pixel >> shift_) & max_]; }

 private:
  int shift_;
  std::uint32_t max_;
  std::vector<std::uint8_t> scale_;
};

}  // namespace

std::optional<PixelFormat> rootPixelFormat(const xcb_setup_t* setup, const xcb_screen_t* screen,
                                           std::string* why) {
  PixelFormat format;
  format.lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  format.bitsPerPixel = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) format.bitsPerPixel = f.data->bits_per_pixel;
  }
  const auto fail = [&](std::string reason) -> std::optional<PixelFormat> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  const std::string depth = std::to_string(screen->root_depth) + "-bit";
  if (format.bitsPerPixel != 16 && format.bitsPerPixel != 32) {
    return fail("the " + depth + " screen stores " + std::to_string(format.bitsPerPixel) + " bits per pixel");
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
        return fail("the " + depth + " screen has no true-colour visual");
      }
      if (!usableMask(v.data->red_mask) || !usableMask(v.data->green_mask) ||
          !usableMask(v.data->blue_mask)) {
        return fail("the " + depth + " screen's colour masks cannot be read");
      }
      format.redMask = v.data->red_mask;
      format.greenMask = v.data->green_mask;
      format.blueMask = v.data->blue_mask;
      return format;
    }
  }
  return fail("the " + depth + " screen's visual is not listed");
}

void convertToBgrx(const PixelFormat& format, const std::uint8_t* source, std::size_t sourceStride, int width,
                   int height, std::uint8_t* out) {
  const Channel red(format.redMask);
  const Channel green(format.greenMask);
  const Channel blue(format.blueMask);
  const int bytes = format.bitsPerPixel / 8;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* p = source + static_cast<std::size_t>(y) * sourceStride;
    std::uint8_t* q = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x, p += bytes, q += 4) {
      std::uint32_t pixel = 0;
      for (int i = 0; i < bytes; ++i) {
        const int at = format.lsbFirst ? i : bytes - 1 - i;
        pixel |= static_cast<std::uint32_t>(p[at]) << (8 * i);
      }
      q[0] = blue.of(pixel);
      q[1] = green.of(pixel);
      q[2] = red.of(pixel);
      q[3] = 0;
    }
  }
}

}  // namespace qv::platform::x11
