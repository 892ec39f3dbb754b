#include "core/api/TextTrim.h"

#include <cstdint>

#include "core/Utf8.h"

namespace qv {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character at `pos`, or 0 when there is none.
std::size_t whitespaceAt(std::string_view s, std::size_t pos) {
  const auto scalar = utf8::decodeFirst(s.substr(pos));
  return scalar && isWhitespaceOrNewline(scalar->value) ? scalar->length : 0;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = whitespaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  // Walk forward to find where the trailing run of white space starts.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const std::size_t n = whitespaceAt(text, pos);
    if (n == 0) {
      ++pos;
      end = pos;
    } else {
      pos += n;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qv
