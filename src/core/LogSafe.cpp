#include "core/LogSafe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/UrlComponents.h"
#include "core/Utf8.h"

namespace qv::LogSafe {

namespace {

constexpr std::size_t kFallbackLength = 40;
constexpr char kHex[] = "0123456789ABCDEF";

// Control characters and line separators would let an address forge or break a log line.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Scalars that keep their escape when a path or host is decoded for the log: "?" and "#" would read as a
// query or fragment, "%" would make a kept escape ambiguous, and control characters.
bool staysEncoded(char32_t c) {
  return c == '?' || c == '#' || c == '%' || isControl(c);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isEscapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

// `encoded` with its escapes decoded, except those of the scalars above; all of it as given when the
// decoded bytes are not UTF-8.
std::string decodedForLog(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  std::size_t i = 0;
  while (i < encoded.size()) {
    if (!isEscapeAt(encoded, i)) {
      out += encoded[i++];
      continue;
    }
    // A run of escapes, taken scalar by scalar (an unescaped byte here is ASCII and ends any sequence).
    const std::size_t runStart = i;
    std::string bytes;
    for (; isEscapeAt(encoded, i); i += 3) {
      bytes += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
    }
    for (std::size_t pos = 0; pos < bytes.size();) {
      const auto scalar = utf8::decodeFirst(std::string_view(bytes).substr(pos));
      if (!scalar) return std::string(encoded);
      if (staysEncoded(scalar->value)) {
        out.append(encoded.substr(runStart + 3 * pos, 3 * scalar->length));
      } else {
        out.append(bytes, pos, scalar->length);
      }
      pos += scalar->length;
    }
  }
  return out;
}

// Valid UTF-8 with every control character percent-encoded.
std::string withControlsEncoded(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto scalar = utf8::decodeFirst(text);
    const std::size_t length = scalar ? scalar->length : 1;
    if (scalar && isControl(scalar->value)) {
      for (std::size_t k = 0; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

// For a text that is not a readable address: never pass on a query, a fragment or user info.
std::string fallback(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  return withControlsEncoded(utf8::prefix(text, kFallbackLength));  // a stray byte becomes U+FFFD
}

// Host and path as a browser reads an address: without a host after "//" ("https:/anna:pw@h.dk/x",
// "http:h.dk", "https:////anna@h.dk") the first path segment is the authority, so its user info and port
// are dropped too.
std::pair<std::string_view, std::string_view> hostAndPath(const UrlComponents& components) {
  const std::string_view host = components.percentEncodedHost;
  if (!host.empty()) return {host, components.percentEncodedPath};
  std::string_view rest = components.percentEncodedPath;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  authority.remove_prefix(authority.rfind('@') + 1);  // npos + 1 is 0
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return {authority, path};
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
    const auto [host, path] = hostAndPath(*components);
    std::string out = scheme + "://" + decodedForLog(host) + decodedForLog(path);
    if (components->percentEncodedQuery || components->percentEncodedFragment) out += "?<skjult>";
    return out;
  }
  if (scheme == "file") return "fil";
  return scheme + ":";
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto scalar = utf8::decodeFirst(text);
    if (!scalar) {
      out += "\uFFFD";
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = scalar->value;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (isControl(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%X}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(text.substr(0, scalar->length));
    }
    text.remove_prefix(scalar->length);
  }
  return out;
}

}  // namespace qv::LogSafe
