#pragma once

#include <string>
#include <string_view>

namespace qv {

// The key under which a field of a backend answer is matched: the first character lowered by the Unicode
// lower-case mapping, the rest unchanged ("Result" -> "result", "UNIToken" -> "uNIToken", "" -> "").
// A key that is not valid UTF-8 at its start is left unchanged.
std::string rewrittenKey(std::string_view key);

}  // namespace qv
