#include "monitoring/ImageDecoding.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qv {

namespace {

using platform::PixelImage;
using platform::PixelLayout;

bool withinCap(std::uint64_t width, std::uint64_t height, std::int64_t maxPixels) {
  if (width == 0 || height == 0 || maxPixels <= 0) return false;
  // Each side alone must fit an int row length in bytes; the product is checked against the cap.
  if (width > static_cast<std::uint64_t>(INT32_MAX / 4) || height > static_cast<std::uint64_t>(INT32_MAX)) {
    return false;
  }
  return width * height <= static_cast<std::uint64_t>(maxPixels);
}

PixelImage blankImage(std::uint32_t width, std::uint32_t height) {
  PixelImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.layout = PixelLayout::RGBA;
  image.bytes.resize(static_cast<std::size_t>(width) * height * 4);
  return image;
}

void premultiply(PixelImage& image) {
  for (std::size_t i = 0; i + 3 < image.bytes.size(); i += 4) {
    const unsigned alpha = image.bytes[i + 3];
    if (alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      image.bytes[i + c] = static_cast<std::uint8_t>((image.bytes[i + c] * alpha + 127) / 255);
    }
  }
}

struct PngImageRelease {
  void operator()(png_image* image) const { png_image_free(image); }
};

// libtiff reads from memory through these; the handle is a MemoryFile.
struct MemoryFile {
  std::string_view bytes;
  std::uint64_t position = 0;
};

tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
  auto& file = *static_cast<MemoryFile*>(handle);
  if (size <= 0 || file.position >= file.bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), file.bytes.size() - file.position);
  std::memcpy(buffer, file.bytes.data() + file.position, n);
  file.position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t memoryWrite(thandle_t, void*, tmsize_t) {
  return 0;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
  auto& file = *static_cast<MemoryFile*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = file.position;
  if (whence == SEEK_END) base = file.bytes.size();
  // Offsets are unsigned here; libtiff never seeks backwards from the end.
  const std::uint64_t target = base + offset;
  if (target < base) return static_cast<toff_t>(-1);
  file.position = target;
  return file.position;
}

int memoryClose(thandle_t) {
  return 0;
}

toff_t memorySize(thandle_t handle) {
  return static_cast<MemoryFile*>(handle)->bytes.size();
}

int memoryMap(thandle_t, void**, toff_t*) {
  return 0;
}

void memoryUnmap(thandle_t, void*, toff_t) {}

// A damaged file is an ordinary outcome here: libtiff's messages are not for standard error.
int quietHandler(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffRelease {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct TiffOptionsRelease {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

std::optional<PixelImage> decodePng(std::string_view bytes, std::int64_t maxPixels) {
  if (bytes.empty()) return std::nullopt;
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&header, bytes.data(), bytes.size())) {
    png_image_free(&header);
    return std::nullopt;
  }
  std::unique_ptr<png_image, PngImageRelease> owner(&header);
  if (!withinCap(header.width, header.height, maxPixels)) return std::nullopt;
  header.format = PNG_FORMAT_RGBA;
  PixelImage image = blankImage(header.width, header.height);
  if (!png_image_finish_read(&header, nullptr, image.bytes.data(), static_cast<png_int_32>(image.width) * 4,
                             nullptr)) {
    return std::nullopt;
  }
  premultiply(image);
  return image;
}

std::optional<PixelImage> decodeTiff(std::string_view bytes, std::int64_t maxPixels) {
  if (bytes.empty()) return std::nullopt;
  std::unique_ptr<TIFFOpenOptions, TiffOptionsRelease> options(TIFFOpenOptionsAlloc());
  if (!options) return std::nullopt;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quietHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quietHandler, nullptr);
  // No single allocation of libtiff's own (a strip, a tile) above what the largest image needs.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(maxPixels) * 16);
  MemoryFile file{bytes, 0};
  std::unique_ptr<TIFF, TiffRelease> tiff(TIFFClientOpenExt("clipboard", "rm", &file, memoryRead, memoryWrite,
                                                            memorySeek, memoryClose, memorySize, memoryMap,
                                                            memoryUnmap, options.get()));
  if (!tiff) return std::nullopt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return std::nullopt;
  }
  if (!withinCap(width, height, maxPixels)) return std::nullopt;
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tiff.get(), why)) return std::nullopt;
  // The raster is read straight into the image's memory and turned into bytes in place.
  PixelImage image = blankImage(width, height);
  auto* raster = reinterpret_cast<std::uint32_t*>(image.bytes.data());
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 0)) {
    return std::nullopt;
  }
  // libtiff hands back premultiplied colours already.
  for (std::size_t i = 0; i < image.bytes.size(); i += 4) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, &image.bytes[i], sizeof pixel);
    image.bytes[i + 0] = static_cast<std::uint8_t>(TIFFGetR(pixel));
    image.bytes[i + 1] = static_cast<std::uint8_t>(TIFFGetG(pixel));
    image.bytes[i + 2] = static_cast<std::uint8_t>(TIFFGetB(pixel));
    image.bytes[i + 3] = static_cast<std::uint8_t>(TIFFGetA(pixel));
  }
  return image;
}

}  // namespace qv
