#include "core/api/ExamWindowFacts.h"

#include <algorithm>

#include "core/Formats.h"

namespace qv {

std::optional<Date> ExamWindowFacts::timestampFrom(std::string text) {
  std::replace(text.begin(), text.end(), ' ', 'T');
  return parseUploadTimestamp(text);
}

}  // namespace qv
