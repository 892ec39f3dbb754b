#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "outbox/OutboxCrypto.h"

namespace qv {

// One stored request: the call's canonical name and the body exactly as it was to be sent.
struct StoredRequest {
  std::string endpoint;
  std::string body;

  friend bool operator==(const StoredRequest&, const StoredRequest&) = default;
};

// An outbox file: the magic "QVOF1", then the sealed box (nonce, ciphertext, tag) of the plaintext
// {"endpoint": <name>, "body": <Base64 of the body>}.
namespace outbox_format {

inline constexpr std::string_view kMagic = "QVOF1";
inline constexpr std::string_view kExtension = "qvoff";
inline constexpr std::size_t kMinimumFileBytes = kMagic.size() + kNonceBytes + kTagBytes;

// The file name for a request: hex SHA-256 of the name followed by the body, then ".qvoff".
std::string fileName(std::string_view endpoint, std::string_view body);

std::string encodePlaintext(const StoredRequest& request);
// Both members required as strings, other members ignored, the body strict Base64; none otherwise. The
// form encodePlaintext() writes is read directly; any other form goes through the JSON parser.
std::optional<StoredRequest> decodePlaintext(std::string_view plaintext);

// The file bytes; none when sealing fails. The plaintext is written once, into the bytes that are sealed.
std::optional<std::string> seal(const SealingKey& key, std::string_view endpoint, std::string_view body);
std::optional<std::string> seal(const SealingKey& key, const StoredRequest& request);
// The request in a file's bytes (opened where they lie); none for a short file, a wrong magic, a failed
// opening or a bad plaintext.
std::optional<StoredRequest> open(const SealingKey& key, std::string fileBytes);
std::optional<StoredRequest> open(const SealingKey& key, std::string_view fileBytes);

}  // namespace outbox_format

}  // namespace qv
