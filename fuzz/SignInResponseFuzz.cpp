// The sign-in answer from untrusted bytes: lenient decoding, the failure text, and the written form read
// back in both date forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/SignInResponse.h"

namespace {

using qv::DateForm;
using qv::SignInResponse;

void checkWrittenFormReadsBack(const SignInResponse& original, DateForm form) {
  const std::string text =
      original.toJson(form).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Read back as the session file does: keys as written, no rewrite.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  QV_FUZZ_CHECK(!json.is_discarded());
  const auto back = SignInResponse::fromJson(json, form);
  QV_FUZZ_CHECK(back.ok());
  const SignInResponse& r = back.value();
  QV_FUZZ_CHECK(r.result == original.result);
  QV_FUZZ_CHECK(r.resultCode == qv::toNumber(original.result));
  QV_FUZZ_CHECK(r.message == original.message);
  QV_FUZZ_CHECK(r.token == original.token);
  QV_FUZZ_CHECK(r.currentTime == original.currentTime);
  QV_FUZZ_CHECK(r.student == original.student);
  QV_FUZZ_CHECK(r.exam == original.exam);
  QV_FUZZ_CHECK(r.hasExam);
  QV_FUZZ_CHECK(r.clientConfiguration == original.clientConfiguration);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = qv::JSONCamelCaseParser<SignInResponse>().parse(bytes);
  if (!parsed) return 0;
  const SignInResponse& r = parsed.value();
  QV_FUZZ_CHECK(r.hasExam || r.exam == qv::Exam::missing());
  QV_FUZZ_CHECK(!r.failureText("www.example.dk").empty());
  checkWrittenFormReadsBack(r, DateForm::referenceSeconds);
  checkWrittenFormReadsBack(r, DateForm::backendText);
  return 0;
}
