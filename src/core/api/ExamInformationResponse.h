#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "core/api/Exam.h"
#include "core/api/JsonShape.h"
#include "core/api/Student.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv {

// The answer of the exam-information poll.
struct ExamInformationResponse {
  std::int64_t result = -1;
  std::optional<Date> currentTime;
  std::string message;
  std::optional<Student> student;
  std::optional<Exam> exam;  // none also when the exam's times are missing or unreadable
  bool disableOfflineFiles = false;
  bool disableClientUpload = false;

  // Never fails on a JSON object.
  static Result<ExamInformationResponse, DecodingError> fromJson(const nlohmann::json& value, DateForm form);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();

  friend bool operator==(const ExamInformationResponse&, const ExamInformationResponse&) = default;
};

}  // namespace qv
