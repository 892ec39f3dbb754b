#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv {

// One exam. Its two times are required: an exam without readable times does not decode. A
// default-constructed Exam is Exam::missing().
struct Exam {
  std::int64_t id = 0;
  std::int64_t status = 0;
  std::string code;
  std::string description;
  Date timeBegin = Date::distantPast();
  Date timeEnd = Date::distantPast();
  std::int64_t studentTimeExt = 0;  // whole minutes, the student's own extension
  std::int64_t timeEndExt = 0;      // whole minutes, the extension of the whole exam

  // The placeholder for an answer without an exam: both times in the distant past.
  static const Exam& missing();

  // Fails when `value` is not a JSON object or "timeBegin" or "timeEnd" is missing, null or unreadable.
  static Result<Exam, DecodingError> fromJson(const nlohmann::json& value, DateForm form);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();
  nlohmann::ordered_json toJson(DateForm form) const;

  friend bool operator==(const Exam&, const Exam&) = default;
};

}  // namespace qv
