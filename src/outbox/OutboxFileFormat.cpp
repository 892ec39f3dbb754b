#include "outbox/OutboxFileFormat.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/api/Base64.h"
#include "outbox/JsonMember.h"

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
