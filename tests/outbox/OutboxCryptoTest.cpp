#include <gtest/gtest.h>

#include <set>

#include "core/Settings.h"
#include "outbox/OutboxCrypto.h"
#include "outbox/OutboxTestSupport.h"
#include "platform/HardwareIdentifier.h"

namespace qv {
namespace {

std::string fromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// AES-256-GCM, test case 15 of NIST's published GCM test vectors (no associated data).
constexpr std::string_view kNistKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kNistNonce = "cafebabefacedbaddecaf888";
constexpr std::string_view kNistPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kNistCiphertext =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
constexpr std::string_view kNistTag = "b094dac5d93471bdec1a502270e3cc6c";

class OutboxCryptoTest : public test::OutboxFixture {};

TEST_F(OutboxCryptoTest, NistVectorOpensThroughTheStoreInCombinedLayout) {
  SealingKey key;
  const std::string keyBytes = fromHex(kNistKey);
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  const auto store = makeStore(nullptr, key);
  const std::string box = fromHex(kNistNonce) + fromHex(kNistCiphertext) + fromHex(kNistTag);

  const auto opened = store->open(box);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, fromHex(kNistPlaintext));

  // One flipped bit anywhere (nonce, ciphertext, tag) fails authentication.
  for (const std::size_t at : {std::size_t{0}, std::size_t{12}, box.size() - 1}) {
    std::string damaged = box;
    damaged[at] = static_cast<char>(damaged[at] ^ 1);
    EXPECT_FALSE(store->open(damaged).has_value()) << "byte " << at;
  }
  EXPECT_FALSE(store->open(box.substr(0, kNonceBytes + kTagBytes - 1)).has_value());
}

TEST_F(OutboxCryptoTest, SealUsesAFreshNonceAndOpensUnderTheSameKeyOnly) {
  const std::string secret = "session file contents";
  std::set<std::string> nonces;
  for (int i = 0; i < 4; ++i) {
    const auto box = store_->seal(secret);
    ASSERT_TRUE(box.has_value());
    ASSERT_EQ(box->size(), kNonceBytes + secret.size() + kTagBytes);
    nonces.insert(box->substr(0, kNonceBytes));
    EXPECT_EQ(store_->open(*box), secret);
    EXPECT_FALSE(makeStore(nullptr, test::testKey(8))->open(*box).has_value());
  }
  EXPECT_EQ(nonces.size(), 4u);
  // The empty plaintext is a valid box of nonce and tag alone.
  const auto empty = store_->seal("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(store_->open(*empty), "");
}

TEST(OutboxKeyTest, KeyIsTheDigestOfTheTextAndTheMachineOrTheFallback) {
  const auto withMachine = deriveSealingKey("key-text", std::string("UUID-1"), "fallback");
  EXPECT_EQ(withMachine, sha256("key-textUUID-1"));
  EXPECT_EQ(deriveSealingKey("key-text", std::nullopt, "fallback"), sha256("key-textfallback"));
  EXPECT_NE(withMachine, deriveSealingKey("key-text", std::string("UUID-2"), "fallback"));
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class FixedIdentifier final : public platform::HardwareIdentifier {
 public:
  explicit FixedIdentifier(std::optional<std::string> uuid) : uuid_(std::move(uuid)) {}
  std::optional<std::string> platformUUID() const override { return uuid_; }

 private:
  std::optional<std::string> uuid_;
};

TEST(OutboxKeyTest, MachineKeyTakesBothTextsFromTheSettings) {
  Settings settings = Settings::testDefaults();
  settings.outboxKeyText = "k";
  settings.outboxKeyFallbackText = "f";
  const std::string uuid = "4C4C4544-0042-3510-8048-B4C04F4A4E32";
  EXPECT_EQ(OfflineStore::machineKey(settings, std::make_shared<FixedIdentifier>(uuid))(),
            sha256("k" + uuid));
  EXPECT_EQ(OfflineStore::machineKey(settings, std::make_shared<FixedIdentifier>(std::nullopt))(),
            sha256("kf"));
}

}  // namespace
}  // namespace qv
