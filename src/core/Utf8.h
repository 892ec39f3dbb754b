#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
namespace qv::utf8 {

struct Scalar {
  char32_t value;
  std::size_t length;  // bytes
};

// The scalar at the front of `s`; none when `s` is empty or does not start with a well-formed sequence.
std::optional<Scalar> decodeFirst(std::string_view s);

bool isValid(std::string_view s);

// `s` with every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
std::string sanitized(std::string_view s);

// The first `count` scalars of `s` (all of it when shorter), as UTF-8 with ill-formed bytes replaced.
std::string prefix(std::string_view s, std::size_t count);

}  // namespace qv::utf8
