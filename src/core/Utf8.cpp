#include "core/Utf8.h"

namespace qv::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Lead {
  std::size_t length = 0;              // 0: not a lead byte
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
};

// Bounds of the second byte rule out overlong forms, surrogates and values above U+10FFFF.
Lead leadOf(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {};
}

// How many bytes at the front of `s` belong to a well-formed sequence or its longest valid beginning.
std::size_t validBytes(std::string_view s, const Lead& lead) {
  std::size_t good = 1;
  while (good < lead.length && good < s.size()) {
    const auto b = static_cast<unsigned char>(s[good]);
    const bool ok = good == 1 ? (b >= lead.lo && b <= lead.hi) : (b & 0xC0) == 0x80;
    if (!ok) break;
    ++good;
  }
  return good;
}

}  // namespace

std::optional<Scalar> decodeFirst(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[0]);
  const Lead lead = leadOf(c);
  if (lead.length == 1) return Scalar{c, 1};
  if (lead.length == 0 || validBytes(s, lead) != lead.length) return std::nullopt;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t value = c & kLeadMask[lead.length];
  for (std::size_t k = 1; k < lead.length; ++k)
    value = (value << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return Scalar{value, lead.length};
}

bool isValid(std::string_view s) {
  while (!s.empty()) {
    const auto scalar = decodeFirst(s);
    if (!scalar) return false;
    s.remove_prefix(scalar->length);
  }
  return true;
}

std::string sanitized(std::string_view s) {
  return prefix(s, std::string_view::npos);
}

std::string prefix(std::string_view s, std::size_t count) {
  std::string out;
  out.reserve(std::min(s.size(), count));
  for (std::size_t taken = 0; taken < count && !s.empty(); ++taken) {
    if (const auto scalar = decodeFirst(s)) {
      out.append(s.substr(0, scalar->length));
      s.remove_prefix(scalar->length);
    } else {
      const Lead lead = leadOf(static_cast<unsigned char>(s[0]));
      out += kReplacement;
      s.remove_prefix(lead.length == 0 ? 1 : validBytes(s, lead));
    }
  }
  return out;
}

}  // namespace qv::utf8
