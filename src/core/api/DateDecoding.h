#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/DecodingError.h"
#include "runtime/Date.h"
#include "runtime/Result.h"

namespace qv {

// How dates travel in a JSON document: as the backend's date texts, or as plain numbers of seconds since
// 2001-01-01 UTC (the session file).
enum class DateForm { backendText, referenceSeconds };

// Reads a backend date text. Tried in order: RFC 3339 with and without a fraction of a second (the zone
// designator "Z" or an offset is required), then the same two without a zone designator read as
// Copenhagen wall time, then RFC 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"). Fractions are kept to the
// millisecond. Safe to call from any thread. The result is always finite.
std::optional<Date> decodeBackendDate(std::string_view text);

// The backend text of a date in UTC with milliseconds, e.g. "2024-05-01T08:00:00.000Z". Dates before the
// distant past or after 9999 are written as the nearest end of that range. decodeBackendDate accepts no
// date outside it, so every decoded date can be written and read back exactly.
std::string encodeBackendDate(Date date);

// A date value of a JSON document in the given form. A JSON value of another kind fails with a type
// mismatch, an unreadable text with "Unrecognized date: " followed by the text.
Result<Date, DecodingError> decodeDate(const nlohmann::json& value, DateForm form);

nlohmann::json encodeDate(Date date, DateForm form);

}  // namespace qv
