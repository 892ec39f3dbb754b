#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "core/api/JsonShape.h"
#include "core/api/Parser.h"
#include "runtime/Result.h"

namespace qv {

// Deeper answers are refused as undecodable; no backend answer comes near this.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Answers with more values than this are refused as undecodable. Every value counts, read or skipped:
// objects, arrays, texts, numbers, Booleans and nulls. The largest real answer (a sign-in with a long list
// of ignored processes) holds a few hundred; a 16 MB body of tiny values would otherwise hold the HTTP
// client's one callback queue for a long time.
inline constexpr std::size_t kMaxJsonValues = 100000;

// Parses a backend answer, keeping of it only what `shape` reads, with every kept object key rewritten
// (see rewrittenKey). When two keys of one object become the same, the one later in the text wins. Invalid
// JSON, invalid UTF-8, numbers beyond the range of a double, nesting deeper than kMaxJsonNesting and more
// than kMaxJsonValues values fail as data corrupted, also inside values that are skipped; such a failure
// is marked `bodyUnusable`.
Result<nlohmann::json, DecodingError> parseRewritingKeys(std::string_view data, const JsonShape& shape);
// The whole document.
inline Result<nlohmann::json, DecodingError> parseRewritingKeys(std::string_view data) {
  return parseRewritingKeys(data, kWholeJson);
}

// The record decoder of T: `static Result<T, DecodingError> T::fromJson(const nlohmann::json&, DateForm)`,
// or `T::fromJson(const nlohmann::json&)` for a record without dates. What it reads is
// `T::jsonShape()`.
template <class T>
Result<T, DecodingError> decodeRecord(const nlohmann::json& value, DateForm form) {
  if constexpr (requires { T::fromJson(value, form); }) {
    return T::fromJson(value, form);
  } else {
    return T::fromJson(value);
  }
}

// The parser of every backend answer: keys rewritten, dates read from the backend's date texts, and only
// what the record reads kept while the text is read. A body that is no JSON object fails marked
// `bodyUnusable`. Holds no state; any number of parses may run at once.
template <class T>
class JSONCamelCaseParser final : public Parser<T> {
 public:
  Result<T, DecodingError> parse(std::string_view data) const override {
    auto json = parseRewritingKeys(data, T::jsonShape());
    if (!json) return Result<T, DecodingError>::failure(std::move(json.error()));
    auto record = decodeRecord<T>(json.value(), DateForm::backendText);
    if (!record && !json.value().is_object()) record.error().bodyUnusable = true;
    return record;
  }
};

}  // namespace qv
