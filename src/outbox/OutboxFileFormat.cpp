#include "outbox/OutboxFileFormat.h"

#include <nlohmann/json.hpp>

#include "core/api/Base64.h"
#include "outbox/JsonMember.h"

namespace qv {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int values[4] = {};
    for (int k = 0; k < 4 - padding; ++k) {
      values[k] = base64Value(text[i + static_cast<std::size_t>(k)]);
      if (values[k] < 0) return std::nullopt;
    }
    const unsigned triple = (static_cast<unsigned>(values[0]) << 18) |
                            (static_cast<unsigned>(values[1]) << 12) |
                            (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    // Bits that padding drops must be zero, so that each byte string has exactly one text.
    if ((padding == 1 && (triple & 0xff) != 0) || (padding == 2 && (triple & 0xffff) != 0))
      return std::nullopt;
    out += static_cast<char>((triple >> 16) & 0xff);
    if (padding < 2) out += static_cast<char>((triple >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(triple & 0xff);
  }
  return out;
}

namespace outbox_format {

std::string fileName(std::string_view endpoint, std::string_view body) {
  std::string material(endpoint);
  material += body;
  return sha256Hex(material) + "." + std::string(kExtension);
}

std::string encodePlaintext(const StoredRequest& request) {
  nlohmann::ordered_json object;
  object["endpoint"] = request.endpoint;
  object["body"] = base64Encode(request.body);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<StoredRequest> decodePlaintext(std::string_view plaintext) {
  const auto object = nlohmann::json::parse(plaintext, nullptr, false);
  const auto* endpoint = jsonString(object, "endpoint");
  const auto* body = jsonString(object, "body");
  if (!endpoint || !body) return std::nullopt;
  auto bytes = base64DecodeStrict(*body);
  if (!bytes) return std::nullopt;
  return StoredRequest{*endpoint, std::move(*bytes)};
}

std::optional<std::string> seal(const SealingKey& key, const StoredRequest& request) {
  auto box = sealBox(key, encodePlaintext(request));
  if (!box) return std::nullopt;
  return std::string(kMagic) + *box;
}

std::optional<StoredRequest> open(const SealingKey& key, std::string_view fileBytes) {
  if (fileBytes.size() < kMinimumFileBytes || fileBytes.substr(0, kMagic.size()) != kMagic)
    return std::nullopt;
  const auto plaintext = openBox(key, fileBytes.substr(kMagic.size()));
  if (!plaintext) return std::nullopt;
  return decodePlaintext(*plaintext);
}

}  // namespace outbox_format
}  // namespace qv
