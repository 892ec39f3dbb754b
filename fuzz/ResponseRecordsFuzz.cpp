// Every other backend answer from untrusted bytes: the key-rewriting parse and each record's lenient
// decoding, which fails only when the answer is not an object; and the parse that keeps only what a record
// reads, which must decode every record exactly as the whole document does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "FuzzCheck.h"
#include "core/api/ClientConfiguration.h"
#include "core/api/ExamInformationResponse.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequirementResponse.h"
#include "core/api/SignInResponse.h"
#include "core/api/Student.h"
#include "core/api/UNITokenResponse.h"
#include "core/http/BackendError.h"

namespace {

template <class T>
void decodeAsRecord(const nlohmann::json& json, bool neverFailsOnObject) {
  const auto record = qv::decodeRecord<T>(json, qv::DateForm::backendText);
  if (neverFailsOnObject) QV_FUZZ_CHECK(record.ok() == json.is_object());
  if (!json.is_object()) QV_FUZZ_CHECK(!record.ok());
}

std::string written(const qv::SignInResponse& r) {
  return r.toJson(qv::DateForm::backendText).dump();
}
template <class T>
const T& written(const T& record) {
  return record;
}
std::string written(const qv::BackendError& e) {
  return e.errorDescription();
}

template <class T>
void sameAsWhole(std::string_view bytes, const qv::Result<nlohmann::json, qv::DecodingError>& whole) {
  const auto shaped = [&] {
    if constexpr (std::is_same_v<T, qv::BackendError>) {
      return qv::BackendError::parse(bytes);
    } else {
      return qv::JSONCamelCaseParser<T>().parse(bytes);
    }
  }();
  if (!whole) {
    QV_FUZZ_CHECK(!shaped && shaped.error().bodyUnusable);
    QV_FUZZ_CHECK(shaped.error().description == whole.error().description);
    return;
  }
  const auto expected = qv::decodeRecord<T>(whole.value(), qv::DateForm::backendText);
  QV_FUZZ_CHECK(shaped.ok() == expected.ok());
  if (expected) {
    QV_FUZZ_CHECK(written(shaped.value()) == written(expected.value()));
  } else {
    QV_FUZZ_CHECK(shaped.error().kind == expected.error().kind);
    QV_FUZZ_CHECK(shaped.error().description == expected.error().description);
    if constexpr (!std::is_same_v<T, qv::BackendError>) {
      QV_FUZZ_CHECK(shaped.error().bodyUnusable == !whole.value().is_object());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = qv::parseRewritingKeys(bytes);
  sameAsWhole<qv::MessageResponse>(bytes, parsed);
  sameAsWhole<qv::UNITokenResponse>(bytes, parsed);
  sameAsWhole<qv::ExamInformationResponse>(bytes, parsed);
  sameAsWhole<qv::RequirementResponse>(bytes, parsed);
  sameAsWhole<qv::SignInResponse>(bytes, parsed);
  sameAsWhole<qv::ClientConfiguration>(bytes, parsed);
  sameAsWhole<qv::Exam>(bytes, parsed);
  sameAsWhole<qv::BackendError>(bytes, parsed);
  if (!parsed) {
    QV_FUZZ_CHECK(!parsed.error().description.empty());
    return 0;
  }
  const nlohmann::json& json = parsed.value();
  // Whatever the answer held, it can be written out again without an exception.
  (void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Only JSON the library itself accepts gets through.
  QV_FUZZ_CHECK(!nlohmann::json::parse(bytes, nullptr, false).is_discarded());

  decodeAsRecord<qv::MessageResponse>(json, true);
  decodeAsRecord<qv::UNITokenResponse>(json, true);
  decodeAsRecord<qv::ExamInformationResponse>(json, true);
  decodeAsRecord<qv::RequirementResponse>(json, true);
  decodeAsRecord<qv::RequirementResponse::Requirement>(json, true);
  decodeAsRecord<qv::Student>(json, true);
  decodeAsRecord<qv::ClientConfiguration>(json, true);
  decodeAsRecord<qv::Exam>(json, false);

  // The nested records as the answers hold them.
  if (json.is_object()) {
    for (const auto& [key, value] : json.items()) {
      decodeAsRecord<qv::Exam>(value, false);
      decodeAsRecord<qv::ClientConfiguration>(value, true);
      decodeAsRecord<qv::RequirementResponse::Requirement>(value, true);
    }
  }
  return 0;
}
