#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "runtime/Result.h"

namespace qv {

// The answer of the requirement call.
struct RequirementResponse {
  // The backend's requirements for the client.
  struct Requirement {
    std::vector<std::string> operatingSystems;
    std::optional<std::string> minimumClientVersion;
    std::optional<std::int64_t> minimumHarddiskSpace;  // a JSON integer or a text of decimal digits

    // Never fails on a JSON object.
    static Result<Requirement, DecodingError> fromJson(const nlohmann::json& value);
    // The keys fromJson reads, at every level.
    static const JsonShape& jsonShape();

    friend bool operator==(const Requirement&, const Requirement&) = default;
  };

  std::int64_t result = -1;
  std::optional<Requirement> requirement;

  // Never fails on a JSON object.
  static Result<RequirementResponse, DecodingError> fromJson(const nlohmann::json& value);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();

  friend bool operator==(const RequirementResponse&, const RequirementResponse&) = default;
};

}  // namespace qv
