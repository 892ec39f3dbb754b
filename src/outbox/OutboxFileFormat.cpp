#include "outbox/OutboxFileFormat.h"

#include <nlohmann/json.hpp>

#include "core/api/Base64.h"
#include "outbox/JsonMember.h"

namespace qv {
namespace {

// A text that goes into a JSON string as it is: printable ASCII without quote or backslash.
bool isPlainJsonText(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The plaintext up to the body's Base64: {"endpoint":<name>,"body":"
std::string plaintextHead(std::string_view endpoint) {
  std::string head = R"({"endpoint":)";
  if (isPlainJsonText(endpoint)) {
    head += '"';
    head += endpoint;
    head += '"';
  } else {
    head +=
        nlohmann::json(std::string(endpoint)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  head += R"(,"body":")";
  return head;
}

constexpr std::string_view kPlaintextTail = "\"}";

// The form the writer writes, read without a JSON parser; none for any other form.
std::optional<StoredRequest> decodeWrittenForm(std::string_view plaintext) {
  constexpr std::string_view kHead = R"({"endpoint":")";
  constexpr std::string_view kMiddle = R"(","body":")";
  if (!plaintext.starts_with(kHead) || !plaintext.ends_with(kPlaintextTail)) return std::nullopt;
  const std::string_view rest = plaintext.substr(kHead.size());
  const std::size_t nameEnd = rest.find('"');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  const std::string_view name = rest.substr(0, nameEnd);
  if (!isPlainJsonText(name) || !rest.substr(nameEnd).starts_with(kMiddle)) return std::nullopt;
  const std::size_t bodyStart = nameEnd + kMiddle.size();
  if (bodyStart + kPlaintextTail.size() > rest.size()) return std::nullopt;
  const std::string_view text = rest.substr(bodyStart, rest.size() - bodyStart - kPlaintextTail.size());
  auto bytes = base64DecodeStrict(text);
  if (!bytes) return std::nullopt;
  return StoredRequest{std::string(name), std::move(*bytes)};
}

}  // namespace

namespace outbox_format {

std::string fileName(std::string_view endpoint, std::string_view body) {
  return sha256Hex(endpoint, body) + "." + std::string(kExtension);
}

std::string encodePlaintext(const StoredRequest& request) {
  std::string plaintext = plaintextHead(request.endpoint);
  const std::size_t head = plaintext.size();
  plaintext.resize(head + base64EncodedSize(request.body.size()));
  base64EncodeTo(request.body, plaintext.data() + head);
  plaintext += kPlaintextTail;
  return plaintext;
}

std::optional<StoredRequest> decodePlaintext(std::string_view plaintext) {
  if (auto written = decodeWrittenForm(plaintext)) return written;
  const auto object = nlohmann::json::parse(plaintext, nullptr, false);
  const auto* endpoint = jsonString(object, "endpoint");
  const auto* body = jsonString(object, "body");
  if (!endpoint || !body) return std::nullopt;
  auto bytes = base64DecodeStrict(*body);
  if (!bytes) return std::nullopt;
  return StoredRequest{*endpoint, std::move(*bytes)};
}

std::optional<std::string> seal(const SealingKey& key, std::string_view endpoint, std::string_view body) {
  const std::string head = plaintextHead(endpoint);
  const std::size_t plaintextBytes = head.size() + base64EncodedSize(body.size()) + kPlaintextTail.size();
  std::string file(kMagic.size() + kNonceBytes + plaintextBytes + kTagBytes, '\0');
  char* at = file.data();
  std::memcpy(at, kMagic.data(), kMagic.size());
  char* box = at + kMagic.size();
  at = box + kNonceBytes;
  std::memcpy(at, head.data(), head.size());
  at += head.size();
  at = base64EncodeTo(body, at);
  std::memcpy(at, kPlaintextTail.data(), kPlaintextTail.size());
  if (!sealBoxInPlace(key, box, plaintextBytes)) return std::nullopt;
  return file;
}

std::optional<std::string> seal(const SealingKey& key, const StoredRequest& request) {
  return seal(key, request.endpoint, request.body);
}

std::optional<StoredRequest> open(const SealingKey& key, std::string fileBytes) {
  if (fileBytes.size() < kMinimumFileBytes || std::string_view(fileBytes).substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  const auto plaintext =
      openBoxInPlace(key, fileBytes.data() + kMagic.size(), fileBytes.size() - kMagic.size());
  if (!plaintext) return std::nullopt;
  return decodePlaintext(*plaintext);
}

std::optional<StoredRequest> open(const SealingKey& key, std::string_view fileBytes) {
  return open(key, std::string(fileBytes));
}

}  // namespace outbox_format
}  // namespace qv
