#pragma once

#include <memory>
#include <vector>

#include "platform/KeyEventTap.h"

namespace qv::test {

// A key tap that plays a fixed list of key events, then ends (as a display that went away would).
class FakeKeyEventTap final : public platform::KeyEventTap {
 public:
  bool granted = true;
  bool installs = true;
  std::vector<platform::KeyEvent> events;
  // What happened, for the test to check.
  bool installed = false;
  std::size_t delivered = 0;

  bool accessGranted() override { return granted; }
  bool install() override {
    installed = installs;
    return installs;
  }
  void run(const Handler& onEvent) override {
    for (const auto& event : events) {
      ++delivered;
      if (!onEvent(event)) return;
    }
  }
};

// Key events by name, for tables of cases.
inline platform::KeyEvent press(std::uint8_t keycode, std::uint8_t modifiers = 0) {
  return {true, keycode, modifiers, false};
}
inline platform::KeyEvent release(std::uint8_t keycode, std::uint8_t modifiers = 0) {
  return {false, keycode, modifiers, false};
}
inline platform::KeyEvent repeat(std::uint8_t keycode) {
  return {true, keycode, 0, true};
}

}  // namespace qv::test
