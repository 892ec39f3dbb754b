#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "core/api/Parser.h"
#include "runtime/Result.h"

namespace qv {

// Deeper answers are refused as undecodable; no backend answer comes near this.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Parses a backend answer with every object key rewritten at every level (see rewrittenKey). When two keys
// of one object become the same, the one later in the text wins. Invalid JSON, invalid UTF-8, numbers
// beyond the range of a double and nesting deeper than kMaxJsonNesting fail as data corrupted.
Result<nlohmann::json, DecodingError> parseRewritingKeys(std::string_view data);

// The record decoder of T: `static Result<T, DecodingError> T::fromJson(const nlohmann::json&, DateForm)`,
// or `T::fromJson(const nlohmann::json&)` for a record without dates.
template <class T>
Result<T, DecodingError> decodeRecord(const nlohmann::json& value, DateForm form) {
  if constexpr (requires { T::fromJson(value, form); }) {
    return T::fromJson(value, form);
  } else {
    return T::fromJson(value);
  }
}

// The parser of every backend answer: keys rewritten, dates read from the backend's date texts. Holds no
// state; any number of parses may run at once.
template <class T>
class JSONCamelCaseParser final : public Parser<T> {
 public:
  Result<T, DecodingError> parse(std::string_view data) const override {
    auto json = parseRewritingKeys(data);
    if (!json) return Result<T, DecodingError>::failure(std::move(json.error()));
    return decodeRecord<T>(json.value(), DateForm::backendText);
  }
};

}  // namespace qv
