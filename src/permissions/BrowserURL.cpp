#include "permissions/BrowserURL.h"

#include <algorithm>
#include <cctype>
#include <string>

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

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The characters an address may hold as written (RFC 3986), with valid percent escapes and at most one
// fragment mark. Non-ASCII bytes pass: browsers show international addresses unescaped.
bool parsesAsURL(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  bool inFragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) continue;
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '#') {
      if (inFragment) return false;
      inFragment = true;
      continue;
    }
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The scheme, or empty when the address has none (a relative reference).
std::string_view schemeOf(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

// The host of an address with an authority ("scheme://[user@]host[:port]/..."), empty when none.
std::string_view hostOf(std::string_view s, std::size_t schemeLength) {
  std::string_view rest = s.substr(schemeLength + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool BrowserURL::isValid(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string_view s = trimmed(*text);
  if (s.empty() || !parsesAsURL(s)) return false;
  const std::string_view rawScheme = schemeOf(s);
  if (rawScheme.empty()) return false;
  std::string scheme(rawScheme);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(allowedSchemes.begin(), allowedSchemes.end(), scheme) == allowedSchemes.end()) return false;
  if (scheme == "http" || scheme == "https") return !hostOf(s, rawScheme.size()).empty();
  return true;
}

}  // namespace qv
