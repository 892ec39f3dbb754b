// qv-screenshot FILE: saves a JPEG of the first display of $DISPLAY to FILE, through the client's own
// X11 capture and JPEG encoder (the demo uses it to show what was on the screen).
#include <cstdio>
#include <fstream>
#include <string>

#include "monitoring/Jpeg.h"
#include "platform/linux/X11DisplayCapture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-screenshot FILE.jpg\n");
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
  const auto jpeg = qv::encodeJpeg(frame->pixels, 0.8);
  if (!jpeg) {
    std::fprintf(stderr, "qv-screenshot: the encoding failed\n");
    return 1;
  }
  // Written beside the target and renamed, so that a reader never sees half a picture.
  const std::string target = argv[1];
  const std::string partial = target + ".part";
  {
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
