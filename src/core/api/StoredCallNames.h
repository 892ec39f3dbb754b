#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The monitoring calls the outbox keeps, by the names it stores and replays them under, in this order.
// The live addresses differ from these in letter case for some calls ("api/addadapter").
const std::vector<std::string>& storedCallNames();

// The stored name of a call named in any letter case ("addadapter" gives "AddAdapter"); none for any
// other call, and for none.
std::optional<std::string> storedCallNamed(std::optional<std::string_view> callName);

}  // namespace qv
