#include "core/Ansi.h"

#include <array>

namespace qv {

std::string_view rawValue(ANSI colour) {
  static constexpr std::array<std::string_view, 21> kEscapes = {
      "\x1b[0m",        "\x1b[1;31m",    "\x1b[1;32m",    "\x1b[1;33m",     "\x1b[1;34m",
      "\x1b[1;35m",     "\x1b[1;36m",    "\x1b[1;90m",    "\x1b[1;91m",     "\x1b[1;92m",
      "\x1b[1;93m",     "\x1b[1;94m",    "\x1b[1;95m",    "\x1b[1;96m",     "\x1b[1;97m",
      "\x1b[38;5;208m", "\x1b[38;5;93m", "\x1b[38;5;37m", "\x1b[38;5;205m", "\x1b[38;5;244m",
      "\x1b[38;5;250m",
  };
  const int i = static_cast<int>(colour);
  return i >= 0 && i < static_cast<int>(kEscapes.size()) ? kEscapes[static_cast<std::size_t>(i)]
                                                         : kEscapes[0];
}

std::string coloredLabel(ANSI colour, std::string_view label) {
  std::string out(rawValue(colour));
  out += label;
  out += rawValue(ANSI::reset);
  return out;
}

}  // namespace qv
