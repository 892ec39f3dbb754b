#include "outbox/OutboxCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "runtime/Check.h"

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

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytesOf(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  DigestContext context(EVP_MD_CTX_new());
  unsigned int length = 0;
  const bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
  // Without a working digest no file name or key can be formed; that is not a state to run on.
  QV_CHECK(ok, "SHA-256 is not available");
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : sha256(bytes)) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

SealingKey deriveSealingKey(std::string_view keyText, const std::optional<std::string>& platformUUID,
                            std::string_view fallbackText) {
  std::string material(keyText);
  material += platformUUID ? std::string_view(*platformUUID) : fallbackText;
  return sha256(material);
}

std::optional<std::string> sealBox(const SealingKey& key, std::string_view plaintext) {
  if (plaintext.size() > kMaxCipherInput) return std::nullopt;
  std::string box(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  unsigned char* nonce = bytesOf(box);
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return std::nullopt;

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  int written = 0;
  int finalWritten = 0;
  unsigned char* out = nonce + kNonceBytes;
  const bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                                      nullptr) == 1 &&
                  EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(context.get(), out, &written, bytesOf(plaintext),
                                    static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) == 1 &&
                  static_cast<std::size_t>(written + finalWritten) == plaintext.size() &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                      out + plaintext.size()) == 1;
  if (!ok) return std::nullopt;
  return box;
}

std::optional<std::string> openBox(const SealingKey& key, std::string_view box) {
  if (box.size() < kNonceBytes + kTagBytes || box.size() - kNonceBytes - kTagBytes > kMaxCipherInput) {
    return std::nullopt;
  }
  const std::size_t length = box.size() - kNonceBytes - kTagBytes;
  const auto* nonce = bytesOf(box);
  const auto* ciphertext = nonce + kNonceBytes;
  // EVP wants a writable tag buffer.
  std::string tag(box.substr(kNonceBytes + length));
  std::string plaintext(length, '\0');

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  int written = 0;
  int finalWritten = 0;
  const bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                                      nullptr) == 1 &&
                  EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(context.get(), bytesOf(plaintext), &written, ciphertext,
                                    static_cast<int>(length)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                      bytesOf(tag)) == 1 &&
                  EVP_DecryptFinal_ex(context.get(), bytesOf(plaintext) + written, &finalWritten) == 1 &&
                  static_cast<std::size_t>(written + finalWritten) == length;
  if (!ok) return std::nullopt;
  return plaintext;
}

}  // namespace qv
