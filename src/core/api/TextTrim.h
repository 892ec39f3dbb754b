#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` without leading and trailing white space and line breaks: U+0009 to U+000D, U+0085 and every
// Unicode space, line or paragraph separator. Bytes that are not valid UTF-8 count as text.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace qv
