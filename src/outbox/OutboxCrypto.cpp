#include "outbox/OutboxCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <memory>

#include "runtime/Fatal.h"

namespace qv {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// EVP takes lengths as int; larger inputs are refused rather than split.
constexpr std::size_t kMaxCipherInput = INT_MAX / 2;

std::array<std::uint8_t, 32> digestOf(std::initializer_list<std::string_view> parts) {
  std::array<std::uint8_t, 32> digest{};
  DigestContext context(EVP_MD_CTX_new());
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  for (const auto part : parts) ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
  // Without a working digest no file name or key can be formed; that is not a state to run on.
  QV_CHECK(ok, "SHA-256 is not available");
  return digest;
}

std::string hexOf(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const auto byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  return digestOf({bytes});
}

std::string sha256Hex(std::string_view bytes) {
  return hexOf(digestOf({bytes}));
}

std::string sha256Hex(std::string_view first, std::string_view second) {
  return hexOf(digestOf({first, second}));
}

SealingKey deriveSealingKey(std::string_view keyText, const std::optional<std::string>& platformUUID,
                            std::string_view fallbackText) {
  std::string material(keyText);
  material += platformUUID ? std::string_view(*platformUUID) : fallbackText;
  return sha256(material);
}

bool sealBoxInPlace(const SealingKey& key, char* box, std::size_t plaintextBytes) {
  if (plaintextBytes > kMaxCipherInput) return false;
  auto* nonce = reinterpret_cast<unsigned char*>(box);
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  int written = 0;
  int finalWritten = 0;
  unsigned char* text = nonce + kNonceBytes;
  // GCM encrypts in place when input and output are the same buffer.
  return EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) ==
             1 &&
         EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_EncryptUpdate(context.get(), text, &written, text, static_cast<int>(plaintextBytes)) == 1 &&
         EVP_EncryptFinal_ex(context.get(), text + written, &finalWritten) == 1 &&
         static_cast<std::size_t>(written + finalWritten) == plaintextBytes &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                             text + plaintextBytes) == 1;
}

std::optional<std::string_view> openBoxInPlace(const SealingKey& key, char* box, std::size_t boxBytes) {
  if (boxBytes < kNonceBytes + kTagBytes || boxBytes - kNonceBytes - kTagBytes > kMaxCipherInput) {
    return std::nullopt;
  }
  const std::size_t length = boxBytes - kNonceBytes - kTagBytes;
  auto* nonce = reinterpret_cast<unsigned char*>(box);
  unsigned char* text = nonce + kNonceBytes;
  unsigned char* tag = text + length;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  int written = 0;
  int finalWritten = 0;
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), text, &written, text, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), text + written, &finalWritten) == 1 &&
      static_cast<std::size_t>(written + finalWritten) == length;
  if (!ok) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), length);
}

std::optional<std::string> sealBox(const SealingKey& key, std::string_view plaintext) {
  if (plaintext.size() > kMaxCipherInput) return std::nullopt;
  std::string box(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  std::copy(plaintext.begin(), plaintext.end(), box.begin() + kNonceBytes);
  if (!sealBoxInPlace(key, box.data(), plaintext.size())) return std::nullopt;
  return box;
}

std::optional<std::string> openBox(const SealingKey& key, std::string_view box) {
  std::string copy(box);
  const auto plaintext = openBoxInPlace(key, copy.data(), copy.size());
  if (!plaintext) return std::nullopt;
  return std::string(*plaintext);
}

}  // namespace qv
