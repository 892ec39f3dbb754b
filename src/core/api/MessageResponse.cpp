#include "core/api/MessageResponse.h"

#include "core/api/LenientDecoding.h"

namespace qv {

const JsonShape& MessageResponse::jsonShape() {
  static constexpr JsonField kFields[] = {
      {"result", &kScalarJson},
      {"message", &kScalarJson},
      {"currentTime", &kScalarJson},
  };
  static constexpr JsonShape kShape = JsonShape::record(kFields);
  return kShape;
}

Result<MessageResponse, DecodingError> MessageResponse::fromJson(const nlohmann::json& value, DateForm form) {
  using R = Result<MessageResponse, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  using lenient::field;
  MessageResponse r;
  r.result = lenient::integer(field(value, "result")).value_or(-1);
  r.message = lenient::text(field(value, "message")).value_or("");
  r.currentTime = lenient::date(field(value, "currentTime"), form);
  return R::success(std::move(r));
}

}  // namespace qv
