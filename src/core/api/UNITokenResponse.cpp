#include "core/api/UNITokenResponse.h"

#include "core/api/LenientDecoding.h"

namespace qv {

const JsonShape& UNITokenResponse::jsonShape() {
  static constexpr JsonField kFields[] = {
      {"result", &kScalarJson},   {"message", &kScalarJson},   {"currentTime", &kScalarJson},
      {"uniToken", &kScalarJson}, {"tokenHint", &kScalarJson},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<UNITokenResponse, DecodingError> UNITokenResponse::fromJson(const nlohmann::json& value,
                                                                   DateForm form) {
  using R = Result<UNITokenResponse, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  UNITokenResponse r;
  r.result = lenient::integer(field(value, "result")).value_or(-1);
  r.message = lenient::text(field(value, "message")).value_or("");
  r.currentTime = lenient::date(field(value, "currentTime"), form);
  r.uniToken = lenient::text(field(value, "uniToken")).value_or("");
  r.tokenHint = lenient::text(field(value, "tokenHint")).value_or("");
  return R::success(std::move(r));
}

}  // namespace qv
