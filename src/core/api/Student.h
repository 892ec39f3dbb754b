#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "runtime/Result.h"

namespace qv {

// The signed-in student; each text is empty when the answer lacks it.
struct Student {
  std::string name;
  std::string username;
  std::string classname;

  // Fails only when `value` is not a JSON object.
  static Result<Student, DecodingError> fromJson(const nlohmann::json& value);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();
  nlohmann::ordered_json toJson() const;

  friend bool operator==(const Student&, const Student&) = default;
};

}  // namespace qv
