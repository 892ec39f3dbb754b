#include "core/UrlComponents.h"

#include "core/Utf8.h"
#include "runtime/Ascii.h"

namespace qv {

namespace {

bool isAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isPchar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every byte passes `allowed` or starts a valid "%HH" escape.
template <class Allowed>
bool isValidPart(std::string_view part, Allowed allowed) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      if (i + 2 >= part.size() || !isHexDigit(part[i + 1]) || !isHexDigit(part[i + 2])) return false;
      i += 2;
    } else if (!allowed(part[i])) {
      return false;
    }
  }
  return true;
}

std::string decodeOrKeep(const std::string& encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && isHexDigit(encoded[i + 1]) &&
        isHexDigit(encoded[i + 2])) {
      out += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return utf8::isValid(out) ? out : encoded;
}

bool isValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    for (char c : inner) {
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) return false;
    }
    return true;
  }
  return isValidPart(host, [](char c) { return isUnreserved(c) || isSubDelim(c); });
}

bool parseAuthority(std::string_view authority, UrlComponents& out) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!isValidPart(userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
      return false;
    out.userInfo = std::string(userInfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::size_t portColon = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portColon = close + 1;
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    portColon = colon;
  }
  if (portColon != std::string_view::npos) {
    const std::string_view port = authority.substr(portColon + 1);
    for (char c : port) {
      if (!isDigit(c)) return false;
    }
    out.port = std::string(port);
  }
  if (!isValidHost(host)) return false;
  out.percentEncodedHost = std::string(host);
  return true;
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
  UrlComponents out;
  std::string_view rest = text;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!rest.empty() && isAlpha(rest.front())) {
    std::size_t i = 1;
    while (i < rest.size() &&
           (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      out.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!isValidPart(fragment, [](char c) { return isPchar(c) || c == '/' || c == '?'; }))
      return std::nullopt;
    out.percentEncodedFragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!isValidPart(query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) return std::nullopt;
    out.percentEncodedQuery = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    out.hasAuthority = true;
    if (!parseAuthority(rest.substr(0, slash), out)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!isValidPart(rest, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
  // Without a scheme, a colon in the first segment would read as a scheme: not a valid reference.
  if (!out.scheme && !out.hasAuthority) {
    const std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
  }
  out.percentEncodedPath = std::string(rest);
  return out;
}

std::string UrlComponents::host() const {
  return decodeOrKeep(percentEncodedHost);
}
std::string UrlComponents::path() const {
  return decodeOrKeep(percentEncodedPath);
}

std::vector<UrlComponents::QueryItem> UrlComponents::queryItems() const {
  std::vector<QueryItem> items;
  if (!percentEncodedQuery) return items;
  std::string_view rest = *percentEncodedQuery;
  while (true) {
    const std::size_t end = rest.find('&');
    const std::string_view item = rest.substr(0, end);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      items.emplace_back(decodeOrKeep(std::string(item)), std::nullopt);
    } else {
      items.emplace_back(decodeOrKeep(std::string(item.substr(0, equals))),
                         decodeOrKeep(std::string(item.substr(equals + 1))));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

}  // namespace qv
