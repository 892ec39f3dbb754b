#pragma once

#include <string>
#include <string_view>

namespace qv {

// Terminal colours (SGR escapes) for a sensor's label in its log blocks and its run-tally entry.
// Callers name a colour by its case number, e.g. ANSI(15).
enum class ANSI : int {
  reset = 0,
  boldRed = 1,
  boldGreen = 2,
  boldYellow = 3,
  boldBlue = 4,
  boldMagenta = 5,
  boldCyan = 6,
  boldGray = 7,
  boldBrightRed = 8,
  boldBrightGreen = 9,
  boldBrightYellow = 10,
  boldBrightBlue = 11,
  boldBrightMagenta = 12,
  boldBrightCyan = 13,
  boldBrightWhite = 14,
  orange = 15,
  purple = 16,
  teal = 17,
  pink = 18,
  gray = 19,
  lightGray = 20,
};

// The escape text of a colour; the reset escape for a number outside 0...20.
std::string_view rawValue(ANSI colour);

// The colour's escape, the label, and the reset escape.
std::string coloredLabel(ANSI colour, std::string_view label);

}  // namespace qv
