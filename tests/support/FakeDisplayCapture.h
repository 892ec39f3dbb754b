#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/DisplayCapture.h"

namespace qv::test {

// A BGRX picture of one colour.
platform::PixelImage solidPicture(int width, int height, std::uint8_t red, std::uint8_t green,
                                  std::uint8_t blue);
// Paints the rectangle (clipped to the picture) in one colour.
void paint(platform::PixelImage& picture, int x, int y, int width, int height, std::uint8_t red,
           std::uint8_t green, std::uint8_t blue);

// Displays the test sets up: their order, pictures and sleep. A frame keeps the picture it was taken of,
// whatever the test changes afterwards. Safe from any thread.
class FakeDisplayCapture final : public platform::DisplayCapture,
                                 public std::enable_shared_from_this<FakeDisplayCapture> {
 public:
  std::vector<platform::DisplayID> displayIDs() override;
  bool isAsleep(platform::DisplayID display) override;
  std::optional<platform::DisplayFrame> capture(platform::DisplayID display) override;

  // Attaches the display (or replaces its picture) at the end of the screen order, or at `position`.
  void attach(platform::DisplayID display, platform::PixelImage picture,
              std::optional<std::size_t> position = {});
  void detach(platform::DisplayID display);
  void setPicture(platform::DisplayID display, platform::PixelImage picture);
  // Changes the display's current picture in place (copy on write: earlier frames keep theirs).
  void paint(platform::DisplayID display, int x, int y, int width, int height, std::uint8_t red,
             std::uint8_t green, std::uint8_t blue);
  void setAsleep(platform::DisplayID display, bool asleep);
  // The next `count` captures of the display fail.
  void failCaptures(platform::DisplayID display, int count);

  int captureCount(platform::DisplayID display) const;

  // A factory that hands out this fake.
  platform::DisplayCaptureFactory factory();

 private:
  struct Display {
    std::shared_ptr<const platform::PixelImage> picture;
    bool asleep = false;
    int failing = 0;
    int captures = 0;
  };
  mutable std::mutex mutex_;  // guards the two below
  std::vector<platform::DisplayID> order_;
  std::map<platform::DisplayID, Display> displays_;
};

}  // namespace qv::test
