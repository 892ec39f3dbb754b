#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/DateDecoding.h"
#include "core/api/DecodingError.h"
#include "runtime/Date.h"

// Readers for the lenient decoding of backend answers: each gives none when the value is missing, null or
// of another kind, and never fails or throws, whatever the value.
namespace qv::lenient {

// The type error of a record read from something that is not a JSON object; none for an object.
std::optional<DecodingError> notAnObject(const nlohmann::json& value);

// The value under `key` of an object; a null value when `object` is not an object or lacks the key.
const nlohmann::json& field(const nlohmann::json& object, std::string_view key);

// A JSON number holding a whole number within the signed 64-bit range (5.0 counts, 5.5 does not).
std::optional<std::int64_t> integer(const nlohmann::json& value);

// A text of decimal digits with an optional single leading "+" or "-", within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text);

// An integer as above, or a JSON string that decimalInteger accepts.
std::optional<std::int64_t> integerOrDecimalText(const nlohmann::json& value);

std::optional<std::string> text(const nlohmann::json& value);

// JSON true or false only.
std::optional<bool> boolean(const nlohmann::json& value);

// An array whose elements are all strings (an empty array too).
std::optional<std::vector<std::string>> textList(const nlohmann::json& value);

std::optional<Date> date(const nlohmann::json& value, DateForm form);

}  // namespace qv::lenient
