#pragma once

#include <string>

namespace qv {

// What the exam-window rule needs of a monitoring record: the session token and the "TimeStamp" text as
// written into its body. Carried beside the request so that nobody parses a large body to read them.
struct ExamWindowFacts {
  std::string token;
  std::string timestamp;

  friend bool operator==(const ExamWindowFacts&, const ExamWindowFacts&) = default;
};

}  // namespace qv
