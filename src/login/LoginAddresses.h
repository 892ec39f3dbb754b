#pragma once

#include <optional>
#include <string>
#include <string_view>

// Address tests of the login flows, on the strict address parser: an address it refuses is no page and
// carries no items.
namespace qv {
struct Settings;
}

namespace qv::login {

// Whether `url` is the page `name` of the web client: on one of the web client hosts of `settings`
// (letter case does not count), with the path "/<name>" or "/clientui/<name>", one trailing ".html" and any
// trailing "/" ignored; the index is also the empty path and "/clientui".
bool isClientUIPage(const Settings& settings, std::string_view url, std::string_view name);

// The percent-decoded value of the first query item named exactly `name`; none when there is no such
// item or the first one has no value.
std::optional<std::string> valueForQueryItem(std::string_view url, std::string_view name);

}  // namespace qv::login
