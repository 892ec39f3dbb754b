#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A 256-bit AES key. Kept in memory only.
using SealingKey = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);
// The digest of `first` immediately followed by `second`, hashed as they are (no joined copy).
std::string sha256Hex(std::string_view first, std::string_view second);

// The outbox key: SHA-256 of `keyText` followed by the machine's UUID, or by `fallbackText` when the
// machine has none.
SealingKey deriveSealingKey(std::string_view keyText, const std::optional<std::string>& platformUUID,
                            std::string_view fallbackText);

// AES-256-GCM in the combined layout: 12-byte nonce, ciphertext, 16-byte tag; no associated data.
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Seals with a fresh random nonce; none when the random source or the cipher fails.
std::optional<std::string> sealBox(const SealingKey& key, std::string_view plaintext);
// Opens a combined box; none when it is too short, malformed or fails authentication.
std::optional<std::string> openBox(const SealingKey& key, std::string_view box);

// The same two operations on a box in place: `box` holds room for the nonce, then the plaintext, then
// room for the tag; sealing draws the nonce, encrypts the plaintext where it lies and writes the tag.
bool sealBoxInPlace(const SealingKey& key, char* box, std::size_t plaintextBytes);
// Decrypts the ciphertext of a combined box where it lies; the plaintext, or none on any failure (the
// bytes are garbage then).
std::optional<std::string_view> openBoxInPlace(const SealingKey& key, char* box, std::size_t boxBytes);

}  // namespace qv
