#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reduces an address to a form that may be written to the log: never user info, port, query or fragment.
namespace qv::LogSafe {

std::string text(std::optional<std::string_view> address);

// Any text from outside (a backend's answer) on one log line: quotes, backslashes, tabs and line breaks
// escaped with a backslash (\" \\ \t \n \r), other control characters and line separators as \u{XX},
// invalid UTF-8 as U+FFFD. The result holds no line break and cannot close a quoted text.
std::string escaped(std::string_view text);

}  // namespace qv::LogSafe
