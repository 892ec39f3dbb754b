#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/StickyWindow.h"
#include "platform/WindowShape.h"

namespace qv::test {

// A desktop that records the shapes and sticky marks asked for; it composites when the test says so.
class FakeWindowShape final : public platform::WindowShape {
 public:
  explicit FakeWindowShape(bool compositing = true) : compositing_(compositing) {}
  bool compositing(std::uint32_t) override { return compositing_; }
  bool setShape(std::uint32_t window, const std::vector<platform::ShapeRect>& rects) override {
    std::lock_guard lock(mutex_);
    shapes_[window] = rects.size();
    return true;
  }
  // How many rectangles the window's last shape had; 0 when it never got one.
  std::size_t shapeRects(std::uint32_t window) const {
    std::lock_guard lock(mutex_);
    const auto it = shapes_.find(window);
    return it == shapes_.end() ? 0 : it->second;
  }

 private:
  const bool compositing_;
  mutable std::mutex mutex_;  // guards shapes_
  std::map<std::uint32_t, std::size_t> shapes_;
};

class FakeStickyWindow final : public platform::StickyWindow {
 public:
  bool makeStickyBeforeMap(std::uint32_t window, platform::StickyHints) override {
    std::lock_guard lock(mutex_);
    windows_.push_back(window);
    return true;
  }
  std::vector<std::uint32_t> windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  mutable std::mutex mutex_;  // guards windows_
  std::vector<std::uint32_t> windows_;
};

}  // namespace qv::test
