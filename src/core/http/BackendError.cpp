#include "core/http/BackendError.h"

#include "core/api/DateDecoding.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/LenientDecoding.h"
#include "core/api/MessageResponse.h"

namespace qv {

// A backend error reads the same three members as a message answer.
const JsonShape& BackendError::jsonShape() {
  return MessageResponse::jsonShape();
}

Result<BackendError, DecodingError> BackendError::fromJson(const nlohmann::json& value) {
  using R = Result<BackendError, DecodingError>;
  if (auto error = lenient::notAnObject(value)) return R::failure(std::move(*error));
  BackendError e;
  const auto result = value.find("result");
  if (result == value.end()) return R::failure(DecodingError::keyNotFound("No value for key \"result\""));
  if (result->is_null()) return R::failure(DecodingError::valueNotFound("Null value for key \"result\""));
  const auto number = lenient::integer(*result);
  if (!number) return R::failure(DecodingError::typeMismatch("Expected an integer for key \"result\""));
  e.result = *number;

  const auto message = value.find("message");
  if (message == value.end()) return R::failure(DecodingError::keyNotFound("No value for key \"message\""));
  if (message->is_null()) return R::failure(DecodingError::valueNotFound("Null value for key \"message\""));
  if (!message->is_string())
    return R::failure(DecodingError::typeMismatch("Expected a text for key \"message\""));
  e.message = message->get<std::string>();

  const auto time = value.find("currentTime");
  if (time != value.end() && !time->is_null()) {
    auto date = decodeDate(*time, DateForm::backendText);
    if (!date) return R::failure(std::move(date.error()));
    e.currentTime = date.value();
  }
  return R::success(std::move(e));
}

Result<BackendError, DecodingError> BackendError::parse(std::string_view data) {
  auto json = parseRewritingKeys(data, jsonShape());
  if (!json) return Result<BackendError, DecodingError>::failure(std::move(json.error()));
  return fromJson(json.value());
}

std::string BackendError::errorDescription() const {
  return message + " (code: " + std::to_string(result) + ")";
}

}  // namespace qv
