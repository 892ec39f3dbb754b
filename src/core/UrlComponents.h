#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The parts of an address by the generic URI syntax (scheme, authority, path, query, fragment). Parsing
// is strict: a character outside the syntax (a blank, a non-ASCII byte, a bad percent escape) refuses the
// whole text, so that nothing half-understood is taken apart.
struct UrlComponents {
  std::optional<std::string> scheme;  // as written
  bool hasAuthority = false;          // "//" followed
  std::optional<std::string> userInfo;
  std::string percentEncodedHost;  // empty without authority
  std::optional<std::string> port;
  std::string percentEncodedPath;
  std::optional<std::string> percentEncodedQuery;     // present even when empty ("a?")
  std::optional<std::string> percentEncodedFragment;  // present even when empty ("a#")

  static std::optional<UrlComponents> parse(std::string_view text);

  // Decoded host and path; the encoded form when the decoded bytes are not UTF-8.
  std::string host() const;
  std::string path() const;

  // The query split at "&" into items, each split at its first "=": the name and the value (none when
  // the item has no "="), both percent-decoded ("+" stays "+"). Empty without a query.
  using QueryItem = std::pair<std::string, std::optional<std::string>>;
  std::vector<QueryItem> queryItems() const;
};

}  // namespace qv
