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

// The common answer of the version check, heartbeat, sign-out, log upload, permission report and every
// sensor upload.
struct MessageResponse {
  std::int64_t result = -1;
  std::string message;
  std::optional<Date> currentTime;

  // Never fails on a JSON object.
  static Result<MessageResponse, DecodingError> fromJson(const nlohmann::json& value, DateForm form);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();

  friend bool operator==(const MessageResponse&, const MessageResponse&) = default;
};

}  // namespace qv
