#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Standard Base64 (RFC 4648 alphabet), with "=" padding and without line breaks.
std::string base64Encode(std::string_view bytes);

// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64EncodedSize(std::size_t size) {
  return (size + 2) / 3 * 4;
}

// Writes the Base64 text of `bytes` at `out` (base64EncodedSize(bytes.size()) characters) and returns the
// end: lets a caller write it straight into a larger text.
char* base64EncodeTo(std::string_view bytes, char* out);

// The bytes of standard Base64 with padding, no line breaks or other characters; none otherwise. Bits
// that padding drops must be zero, so each byte string has exactly one text.
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace qv
