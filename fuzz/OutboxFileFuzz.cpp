// Outbox files from untrusted bytes: the magic and the sealed box, the plaintext's JSON and its Base64,
// legacy archived requests, and the facts read from a body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/api/Base64.h"
#include "outbox/ArchivedRequest.h"
#include "outbox/BodyFacts.h"
#include "outbox/BodyFactsReference.h"
#include "outbox/OutboxFileFormat.h"

namespace {

// The seed corpus's sealed files use this key, so their boxes open and reach the plaintext reader.
qv::SealingKey fuzzKey() {
  qv::SealingKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const qv::SealingKey key = fuzzKey();

  // A whole file: anything that opens has been sealed under the key, and seals again to the same request.
  if (const auto stored = qv::outbox_format::open(key, bytes)) {
    const auto resealed = qv::outbox_format::seal(key, *stored);
    QV_FUZZ_CHECK(resealed.has_value());
    QV_FUZZ_CHECK(qv::outbox_format::open(key, *resealed) == stored);
  }

  // The plaintext alone (the box cannot be forged, so the JSON and Base64 readers get the bytes directly).
  if (const auto stored = qv::outbox_format::decodePlaintext(bytes)) {
    QV_FUZZ_CHECK(qv::outbox_format::decodePlaintext(qv::outbox_format::encodePlaintext(*stored)) == stored);
  }
  if (const auto decoded = qv::base64DecodeStrict(bytes)) {
    QV_FUZZ_CHECK(qv::base64Encode(*decoded) == bytes);
  }

  // Any bytes as a body: stored and read back unchanged.
  const qv::StoredRequest request{"AddClipboard", std::string(bytes)};
  const auto file = qv::outbox_format::seal(key, request);
  QV_FUZZ_CHECK(file.has_value());
  QV_FUZZ_CHECK(file->substr(0, qv::outbox_format::kMagic.size()) == qv::outbox_format::kMagic);
  QV_FUZZ_CHECK(qv::outbox_format::open(key, *file) == request);

  const auto facts = qv::BodyFacts::of(bytes);
  const auto parsed = qv::test::parsedBodyFacts(bytes);
  QV_FUZZ_CHECK(facts.token == parsed.token);
  QV_FUZZ_CHECK(facts.timestamp.has_value() == parsed.timestamp.has_value());

  (void)qv::ArchivedRequest::read(bytes);
  return 0;
}
