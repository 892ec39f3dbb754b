#include "core/api/Base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace qv {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotBase64 = 0xff;

constexpr std::array<std::uint8_t, 256> base64Values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& value : values) value = kNotBase64;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> kBase64Values = base64Values();

// Per position in a quad, each character's six bits already in place; a character outside the alphabet
// sets a bit above the 24 that hold data.
constexpr std::uint32_t kBadQuad = 1u << 24;
constexpr std::array<std::uint32_t, 256> shiftedValues(int shift) {
  std::array<std::uint32_t, 256> values{};
  for (std::size_t c = 0; c < 256; ++c) {
    values[c] = kBase64Values[c] == kNotBase64 ? kBadQuad : std::uint32_t{kBase64Values[c]} << shift;
  }
  return values;
}
constexpr std::array<std::uint32_t, 256> kQuad0 = shiftedValues(18);
constexpr std::array<std::uint32_t, 256> kQuad1 = shiftedValues(12);
constexpr std::array<std::uint32_t, 256> kQuad2 = shiftedValues(6);
constexpr std::array<std::uint32_t, 256> kQuad3 = shiftedValues(0);

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.resize(base64EncodedSize(bytes.size()));
  base64EncodeTo(bytes, out.data());
  return out;
}

char* base64EncodeTo(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::optional<std::string> base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  const int padding = (text.back() == '=') + (text[text.size() - 2] == '=');
  const std::size_t length = quads * 3 - static_cast<std::size_t>(padding);
  // Two spare bytes let every pair of quads be stored as one eight-byte word.
  std::string out(length + 2, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto quad = [](const unsigned char* at) {
    return kQuad0[at[0]] | kQuad1[at[1]] | kQuad2[at[2]] | kQuad3[at[3]];
  };
  // Every quad but the last holds no padding.
  std::size_t q = 0;
  for (; std::endian::native == std::endian::little && q + 2 < quads; q += 2, in += 8, o += 6) {
    const std::uint32_t first = quad(in);
    const std::uint32_t second = quad(in + 4);
    if ((first | second) & kBadQuad) return std::nullopt;
    const std::uint64_t word =
        __builtin_bswap64((std::uint64_t{first} << 40) | (std::uint64_t{second} << 16));
    std::memcpy(o, &word, sizeof word);
  }
  for (; q + 1 < quads; ++q, in += 4, o += 3) {
    const std::uint32_t v = quad(in);
    if (v & kBadQuad) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  std::uint8_t values[4] = {};
  for (int k = 0; k < 4 - padding; ++k) {
    values[k] = kBase64Values[in[k]];
    if (values[k] == kNotBase64) return std::nullopt;
  }
  const std::uint32_t v = (std::uint32_t{values[0]} << 18) | (std::uint32_t{values[1]} << 12) |
                          (std::uint32_t{values[2]} << 6) | values[3];
  // Bits that padding drops must be zero, so that each byte string has exactly one text.
  if ((padding == 1 && (v & 0xff) != 0) || (padding == 2 && (v & 0xffff) != 0)) return std::nullopt;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) o[2] = static_cast<std::uint8_t>(v);
  out.resize(length);
  return out;
}

}  // namespace qv
