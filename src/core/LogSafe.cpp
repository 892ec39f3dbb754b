#include "core/LogSafe.h"

#include <algorithm>
#include <cctype>

#include "core/UrlComponents.h"

namespace qv::LogSafe {

namespace {

constexpr std::size_t kFallbackLength = 40;

// Length of the UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The first `count` characters (Unicode scalars); a stray byte becomes U+FFFD so the log stays UTF-8.
std::string prefixCharacters(std::string_view s, std::size_t count) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < s.size(); ++taken) {
    const std::size_t len = sequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// For a text that is not a readable address: never pass on a query, a fragment or user info.
std::string fallback(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  return prefixCharacters(text, kFallbackLength);
}

}  // namespace

std::string text(std::optional<std::string_view> address) {
  if (!address || address->empty()) return "ingen";
  const auto components = UrlComponents::parse(*address);
  if (!components || !components->scheme) return fallback(*address);

  std::string scheme = *components->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http" || scheme == "https" || scheme == "chrome") {
    std::string out = scheme + "://" + components->host() + components->path();
    if (components->percentEncodedQuery || components->percentEncodedFragment) out += "?<skjult>";
    return out;
  }
  if (scheme == "file") return "fil";
  return scheme + ":";
}

}  // namespace qv::LogSafe
