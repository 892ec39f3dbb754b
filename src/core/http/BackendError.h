#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv {

// The backend's own error object, sent in place of the expected answer.
struct BackendError {
  std::int64_t result = 0;
  std::string message;
  std::optional<Date> currentTime;

  // Strict: "result" and "message" are required and must have their kinds (keys matched after the
  // first letter is lowered).
  static Result<BackendError, DecodingError> fromJson(const nlohmann::json& value);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();
  static Result<BackendError, DecodingError> parse(std::string_view data);

  // message + " (code: " + result + ")"
  std::string errorDescription() const;
};

}  // namespace qv
