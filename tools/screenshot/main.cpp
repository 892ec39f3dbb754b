// qv-screenshot FILE: saves a picture of the first display of $DISPLAY to FILE, through the client's own
// X11 capture: a PNG when FILE ends in ".png", else a JPEG through the client's own encoder (the demo
// uses it to show what was on the screen).
#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "monitoring/Jpeg.h"
#include "platform/linux/X11DisplayCapture.h"

namespace {

// Lossless, for a closer look than the JPEG gives.
bool writePng(const qv::platform::PixelView& pixels, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.width), static_cast<png_uint_32>(pixels.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The pixels are BGRX in memory.
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (int y = 0; y < pixels.height; ++y) {
      png_write_row(png, const_cast<png_bytep>(pixels.data + static_cast<std::size_t>(y) * pixels.stride));
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-screenshot FILE.jpg|FILE.png\n");
    return 2;
  }
  qv::platform::x11::X11DisplayCapture capture;
  const auto displays = capture.displayIDs();
  if (displays.empty()) {
    std::fprintf(stderr, "qv-screenshot: no display\n");
    return 1;
  }
  const auto frame = capture.capture(displays.front());
  if (!frame) {
    std::fprintf(stderr, "qv-screenshot: the capture failed\n");
    return 1;
  }
  // Written beside the target and renamed, so that a reader never sees half a picture.
  const std::string target = argv[1];
  const std::string partial = target + ".part";
  if (endsWith(target, ".png")) {
    if (!writePng(frame->pixels, partial)) {
      std::fprintf(stderr, "qv-screenshot: cannot write %s\n", partial.c_str());
      return 1;
    }
  } else {
    const auto jpeg = qv::encodeJpeg(frame->pixels, 0.8);
    if (!jpeg) {
      std::fprintf(stderr, "qv-screenshot: the encoding failed\n");
      return 1;
    }
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
    if (!out) {
      std::fprintf(stderr, "qv-screenshot: cannot write %s\n", partial.c_str());
      return 1;
    }
  }
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "qv-screenshot: cannot write %s\n", target.c_str());
    return 1;
  }
  return 0;
}
