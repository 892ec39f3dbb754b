#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace qv {

// `text` with every letter made small, byte by byte (names, hosts, schemes and file endings compare so).
inline std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

inline bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace qv
