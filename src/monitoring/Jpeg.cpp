#include "monitoring/Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace qv {

namespace {

struct TurboJpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TurboJpegBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJpeg(const platform::PixelView& pixels, double quality) {
  if (!pixels.data || pixels.width <= 0 || pixels.height <= 0 ||
      pixels.stride < static_cast<std::size_t>(pixels.width) * 4 || !std::isfinite(quality)) {
    return std::nullopt;
  }
  // One compressor per thread: making one costs more than a small encode.
  thread_local std::unique_ptr<void, TurboJpegDeleter> compressor(tjInitCompress());
  if (!compressor) return std::nullopt;
  const int level = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  const int format = pixels.layout == platform::PixelLayout::BGRX ? TJPF_BGRX : TJPF_RGBA;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor.get(), pixels.data, pixels.width, static_cast<int>(pixels.stride),
                                 pixels.height, format, &out, &size, TJSAMP_420, level, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, TurboJpegBufferDeleter> owned(out);
  if (failed != 0 || !out) return std::nullopt;
  return std::vector<std::uint8_t>(out, out + size);
}

}  // namespace qv
