#include "session/BrowserURL.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/UrlComponents.h"
#include "runtime/Ascii.h"

namespace qv {
namespace {

// Length of the white-space or line-break character at the front of `s`, 0 when there is none.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the white-space or line-break character at the end of `s`, 0 when there is none.
std::size_t spaceAtBack(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (spaceAtFront(tail) == n) return n;
  }
  return 0;
}

std::string_view trimmed(std::string_view s) {
  while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Browsers show addresses partly unescaped: international text, square brackets in paths and queries
// ("?a[]=1"), which the strict grammar allows only around an IP literal host, and the other printable
// characters the grammar leaves out (blank, '"', '<', '>', '^', '`', '{', '|', '}'). Escaping those bytes
// lets the strict parser judge the rest. The host, between "scheme://" and the next '/', '?' or '#',
// keeps them: a host with a blank or brace is still no host.
std::string escapedForParsing(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kShownUnescaped = "[] \"<>^`{|}";
  std::size_t hostBegin = std::string_view::npos;
  std::size_t hostEnd = std::string_view::npos;
  if (const std::size_t colon = s.find(':');
      colon != std::string_view::npos && s.find_first_of("/?#") > colon && s.substr(colon + 1, 2) == "//") {
    hostBegin = colon + 3;
    hostEnd = std::min(s.find_first_of("/?#", hostBegin), s.size());
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    const bool inHost = hostBegin != std::string_view::npos && i >= hostBegin && i < hostEnd;
    if (u >= 0x80 || (!inHost && kShownUnescaped.find(static_cast<char>(u)) != std::string_view::npos)) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    } else {
      out += static_cast<char>(u);
    }
  }
  return out;
}

}  // namespace

bool BrowserURL::isValid(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string_view s = trimmed(*text);
  if (s.empty()) return false;
  const auto url = UrlComponents::parse(escapedForParsing(s));
  if (!url || !url->scheme) return false;
  const std::string scheme = lowered(*url->scheme);
  if (std::find(allowedSchemes.begin(), allowedSchemes.end(), scheme) == allowedSchemes.end()) return false;
  if (scheme == "http" || scheme == "https") return !url->percentEncodedHost.empty();
  return true;
}

}  // namespace qv
