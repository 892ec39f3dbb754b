#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv {

// Whether an address read from a browser is worth reporting.
class BrowserURL {
 public:
  BrowserURL() = delete;

  static constexpr std::array<std::string_view, 4> allowedSchemes = {"http", "https", "file", "chrome"};

  // An http(s) address needs a host; file and chrome addresses pass as they are.
  static bool isValid(std::optional<std::string_view> text);
};

}  // namespace qv
