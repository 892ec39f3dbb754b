#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/WireEnums.h"
#include "core/api/ClientConfiguration.h"
#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "core/api/Exam.h"
#include "core/api/JsonShape.h"
#include "core/api/Student.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv {

// The answer of the sign-in call; also what the session file keeps of a running exam.
struct SignInResponse {
  SignInStatus result = SignInStatus::unknowError;
  std::string message;
  std::string token;  // as sent; whether it is a valid session token is for its users to decide
  std::optional<Date> currentTime;
  Student student;
  Exam exam;  // Exam::missing() unless hasExam
  ClientConfiguration clientConfiguration = ClientConfiguration::defaults();
  std::int64_t resultCode = -1;  // the integer under "result" as sent; -1 without one
  bool hasExam = false;

  // Never fails on a JSON object: every missing or malformed field takes its default.
  static Result<SignInResponse, DecodingError> fromJson(const nlohmann::json& value, DateForm form);
  // The keys fromJson reads, at every level.
  static const JsonShape& jsonShape();
  // Every field under its own key ("currentTime" only when it holds a value); "result" carries the
  // number of `result`, not `resultCode`.
  nlohmann::ordered_json toJson(DateForm form) const;

  // The Danish sentence the login shows when it refuses this answer; a refused client version names
  // `webSiteHost`.
  std::string failureText(std::string_view webSiteHost) const;

  // Two answers are equal when their results are; no other field counts.
  friend bool operator==(const SignInResponse& a, const SignInResponse& b) { return a.result == b.result; }
};

}  // namespace qv
