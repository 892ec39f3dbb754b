// Every other backend answer from untrusted bytes: the key-rewriting parse and each record's lenient
// decoding, which fails only when the answer is not an object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "core/api/ClientConfiguration.h"
#include "core/api/ExamInformationResponse.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/MessageResponse.h"
#include "core/api/RequirementResponse.h"
#include "core/api/Student.h"
#include "core/api/UNITokenResponse.h"

namespace {

template <class T>
void decodeAsRecord(const nlohmann::json& json, bool neverFailsOnObject) {
  const auto record = qv::decodeRecord<T>(json, qv::DateForm::backendText);
  if (neverFailsOnObject) QV_FUZZ_CHECK(record.ok() == json.is_object());
  if (!json.is_object()) QV_FUZZ_CHECK(!record.ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = qv::parseRewritingKeys(bytes);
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
