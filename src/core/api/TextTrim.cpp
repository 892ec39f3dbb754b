#include "core/api/TextTrim.h"

#include <cstdint>

namespace qv {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the white-space character at `pos`, or 0 when there is none.
std::size_t whitespaceAt(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  if (b(0) < 0x80) return isWhitespaceOrNewline(b(0)) ? 1 : 0;
  // Every white-space character outside ASCII is encoded in two or three bytes.
  if ((b(0) & 0xE0) == 0xC0 && left >= 2 && (b(1) & 0xC0) == 0x80) {
    const char32_t c = (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
    return c >= 0x80 && isWhitespaceOrNewline(c) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && left >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    const char32_t c = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    return c >= 0x800 && isWhitespaceOrNewline(c) ? 3 : 0;
  }
  return 0;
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
