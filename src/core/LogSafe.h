#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reduces an address to a form that may be written to the log: never user info, port, query or fragment.
namespace qv::LogSafe {

std::string text(std::optional<std::string_view> address);

}  // namespace qv::LogSafe
