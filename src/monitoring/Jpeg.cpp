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

// A compressor and its output buffer, kept by one thread: making a compressor costs more than a small
// encode, and a buffer that TurboJPEG grows from 4 KB by doubling costs fresh pages on every call.
struct ThreadEncoder {
  std::unique_ptr<void, TurboJpegDeleter> compressor{tjInitCompress()};
  std::unique_ptr<unsigned char, TurboJpegBufferDeleter> buffer;
  unsigned long capacity = 0;

  // A buffer of at least `size` bytes. Not cleared: only the pages the encoder writes become resident.
  bool reserve(unsigned long size) {
    if (size <= capacity) return true;
    buffer.reset();
    capacity = 0;
    buffer.reset(tjAlloc(static_cast<int>(size)));
    if (!buffer) return false;
    capacity = size;
    return true;
  }
};

}  // namespace

std::optional<std::span<const std::uint8_t>> encodeJpegToThreadBuffer(const platform::PixelView& pixels,
                                                                      double quality) {
  if (!pixels.data || pixels.width <= 0 || pixels.height <= 0 ||
      pixels.stride < static_cast<std::size_t>(pixels.width) * 4 || !std::isfinite(quality)) {
    return std::nullopt;
  }
  thread_local ThreadEncoder encoder;
  if (!encoder.compressor) return std::nullopt;
  // The worst case of this size and subsampling, so that the encoder never needs to grow the buffer.
  const unsigned long bound = tjBufSize(pixels.width, pixels.height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1) || bound > static_cast<unsigned long>(INT32_MAX) ||
      !encoder.reserve(bound)) {
    return std::nullopt;
  }
  const int level = std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
  const int format = pixels.layout == platform::PixelLayout::BGRX ? TJPF_BGRX : TJPF_RGBA;
  unsigned char* out = encoder.buffer.get();
  unsigned long size = encoder.capacity;
  const int failed =
      tjCompress2(encoder.compressor.get(), pixels.data, pixels.width, static_cast<int>(pixels.stride),
                  pixels.height, format, &out, &size, TJSAMP_420, level, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
  if (failed != 0 || out != encoder.buffer.get() || size > encoder.capacity) return std::nullopt;
  return std::span<const std::uint8_t>(out, size);
}

std::optional<std::vector<std::uint8_t>> encodeJpeg(const platform::PixelView& pixels, double quality) {
  const auto jpeg = encodeJpegToThreadBuffer(pixels, quality);
  if (!jpeg) return std::nullopt;
  return std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
}

}  // namespace qv
