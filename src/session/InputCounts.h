#pragma once

#include <cstdint>

namespace qv {

// The keystroke counts of the current counting window, as the input-monitoring probe hands them over.
struct InputCounts {
  std::int64_t keyCount = 0;
  std::int64_t pasteCount = 0;
  std::int64_t windowSeconds = 1;  // whole seconds, at least 1
};

// What the shutdown needs of the input-monitoring probe.
class InputCountDrain {
 public:
  virtual ~InputCountDrain() = default;
  // Returns the counts of the current window, resets them and starts a new window now.
  virtual InputCounts drain() = 0;
};

}  // namespace qv
