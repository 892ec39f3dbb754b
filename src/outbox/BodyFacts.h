#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Date.h"

namespace qv {

// What the outbox's rules need from a request body (a JSON object), taken from it in one pass: the
// session it belongs to and when it was recorded.
struct BodyFacts {
  // The "Token" member when it is a string.
  std::optional<std::string> token;
  // The "TimeStamp" member (only when that is missing, "Timestamp") when it is a string; spaces read as
  // "T", then the upload format with or without milliseconds.
  std::optional<Date> timestamp;

  // Both absent for a body that is no JSON object. Bodies of the plain form are read by a scanner that
  // needs no parse tree; anything it does not settle goes through the JSON parser.
  static BodyFacts of(std::string_view body);
  // The time stamp as the rules read it from a member's text.
  static std::optional<Date> timestampFrom(std::string text);
};

}  // namespace qv
