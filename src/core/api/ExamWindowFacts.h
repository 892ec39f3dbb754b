#pragma once

#include <optional>
#include <string>

#include "runtime/Date.h"

namespace qv {

// What the exam-window rule needs of a monitoring record: the session token and the "TimeStamp" text as
// written into its body. Carried beside the request so that nobody parses a large body to read them.
struct ExamWindowFacts {
  std::string token;
  std::string timestamp;

  // The time stamp as the rule reads a record's text: spaces as "T", then the upload format with or
  // without milliseconds; none when neither reads it.
  static std::optional<Date> timestampFrom(std::string text);

  friend bool operator==(const ExamWindowFacts&, const ExamWindowFacts&) = default;
};

// The exam-window rule's answer for one record: decided once, by whoever holds the exam, and carried
// beside the request from then on.
enum class ExamWindowVerdict { admitted, outsideWindow };

}  // namespace qv
