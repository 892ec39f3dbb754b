#include "support/FakeDisplayCapture.h"

#include <algorithm>

namespace qv::test {

platform::PixelImage solidPicture(int width, int height, std::uint8_t red, std::uint8_t green,
                                  std::uint8_t blue) {
  platform::PixelImage picture;
  picture.width = width;
  picture.height = height;
  picture.layout = platform::PixelLayout::BGRX;
  picture.bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  paint(picture, 0, 0, width, height, red, green, blue);
  return picture;
}

void paint(platform::PixelImage& picture, int x, int y, int width, int height, std::uint8_t red,
           std::uint8_t green, std::uint8_t blue) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + width, picture.width), y1 = std::min(y + height, picture.height);
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      std::uint8_t* p = picture.bytes.data() + (static_cast<std::size_t>(row) * picture.width + col) * 4;
      p[0] = blue;
      p[1] = green;
      p[2] = red;
      p[3] = 0;
    }
  }
}

std::vector<platform::DisplayID> FakeDisplayCapture::displayIDs() {
  std::lock_guard lock(mutex_);
  return order_;
}

bool FakeDisplayCapture::isAsleep(platform::DisplayID display) {
  std::lock_guard lock(mutex_);
  const auto it = displays_.find(display);
  return it != displays_.end() && it->second.asleep;
}

std::optional<platform::DisplayFrame> FakeDisplayCapture::capture(platform::DisplayID display) {
  std::lock_guard lock(mutex_);
  const auto it = displays_.find(display);
  if (it == displays_.end()) return std::nullopt;
  ++it->second.captures;
  if (it->second.failing > 0) {
    --it->second.failing;
    return std::nullopt;
  }
  platform::DisplayFrame frame;
  frame.pixels = it->second.picture->view();
  frame.owner = it->second.picture;
  return frame;
}

void FakeDisplayCapture::attach(platform::DisplayID display, platform::PixelImage picture,
                                std::optional<std::size_t> position) {
  std::lock_guard lock(mutex_);
  picture.layout = platform::PixelLayout::BGRX;
  displays_[display].picture = std::make_shared<const platform::PixelImage>(std::move(picture));
  std::erase(order_, display);
  const std::size_t at = std::min(position.value_or(order_.size()), order_.size());
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), display);
}

void FakeDisplayCapture::detach(platform::DisplayID display) {
  std::lock_guard lock(mutex_);
  std::erase(order_, display);
  displays_.erase(display);
}

void FakeDisplayCapture::setPicture(platform::DisplayID display, platform::PixelImage picture) {
  std::lock_guard lock(mutex_);
  picture.layout = platform::PixelLayout::BGRX;
  displays_.at(display).picture = std::make_shared<const platform::PixelImage>(std::move(picture));
}

void FakeDisplayCapture::paint(platform::DisplayID display, int x, int y, int width, int height,
                               std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  std::lock_guard lock(mutex_);
  Display& d = displays_.at(display);
  auto changed = std::make_shared<platform::PixelImage>(*d.picture);
  test::paint(*changed, x, y, width, height, red, green, blue);
  d.picture = std::move(changed);
}

void FakeDisplayCapture::setAsleep(platform::DisplayID display, bool asleep) {
  std::lock_guard lock(mutex_);
  displays_.at(display).asleep = asleep;
}

void FakeDisplayCapture::failCaptures(platform::DisplayID display, int count) {
  std::lock_guard lock(mutex_);
  displays_.at(display).failing = count;
}

int FakeDisplayCapture::captureCount(platform::DisplayID display) const {
  std::lock_guard lock(mutex_);
  const auto it = displays_.find(display);
  return it == displays_.end() ? 0 : it->second.captures;
}

platform::DisplayCaptureFactory FakeDisplayCapture::factory() {
  auto self = shared_from_this();
  return [self]() -> std::shared_ptr<platform::DisplayCapture> { return self; };
}

}  // namespace qv::test
