#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qv {

// The level of a log line. A plain line at `debug` is dropped before it is queued.
enum class LogLevel { debug = 0, warning = 1, info = 2, bug = 3 };

// The level's icon, by position.
constexpr std::string_view icon(LogLevel level) {
  constexpr std::array<std::string_view, 4> kIcons = {"🔵", "🔴", "🟢", "🐞"};
  const auto i = static_cast<std::size_t>(level);
  return i < kIcons.size() ? kIcons[i] : kIcons[0];
}

}  // namespace qv
