#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv {

// The answer of the exchange of an identity-login code for a token.
struct UNITokenResponse {
  std::int64_t result = -1;
  std::string message;
  std::optional<Date> currentTime;
  std::string uniToken;
  std::string tokenHint;

  // Never fails on a JSON object.
  static Result<UNITokenResponse, DecodingError> fromJson(const nlohmann::json& value, DateForm form);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();

  friend bool operator==(const UNITokenResponse&, const UNITokenResponse&) = default;
};

}  // namespace qv
