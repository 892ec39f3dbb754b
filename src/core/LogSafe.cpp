#include "core/LogSafe.h"

#include <algorithm>
#include <cctype>

#include "core/UrlComponents.h"
#include "core/Utf8.h"

namespace qv::LogSafe {

namespace {

constexpr std::size_t kFallbackLength = 40;

// For a text that is not a readable address: never pass on a query, a fragment or user info.
std::string fallback(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  return utf8::prefix(text, kFallbackLength);  // a stray byte becomes U+FFFD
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
