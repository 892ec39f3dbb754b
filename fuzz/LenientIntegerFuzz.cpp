// The lenient integer rule from untrusted bytes, against a reference built on std::from_chars.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "FuzzCheck.h"
#include "core/api/JSONCamelCaseParser.h"
#include "core/api/LenientDecoding.h"

namespace {

std::optional<std::int64_t> reference(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void checkValue(const nlohmann::json& value) {
  const auto strict = qv::lenient::integer(value);
  const auto lenient = qv::lenient::integerOrDecimalText(value);
  if (value.is_string()) {
    QV_FUZZ_CHECK(!strict);
    QV_FUZZ_CHECK(lenient == reference(value.get_ref<const std::string&>()));
    return;
  }
  QV_FUZZ_CHECK(strict == lenient);
  if (!strict) return;
  QV_FUZZ_CHECK(value.is_number());
  if (value.is_number_unsigned()) {
    QV_FUZZ_CHECK(static_cast<std::uint64_t>(*strict) == value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    QV_FUZZ_CHECK(*strict == value.get<std::int64_t>());
  }
  if (value.is_number_float()) QV_FUZZ_CHECK(static_cast<double>(*strict) == value.get<double>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QV_FUZZ_CHECK(qv::lenient::decimalInteger(text) == reference(text));

  // The same bytes as a JSON value, or an object or array of values.
  const auto parsed = qv::parseRewritingKeys(text);
  if (!parsed) return 0;
  const nlohmann::json& json = parsed.value();
  checkValue(json);
  if (json.is_structured()) {
    for (const auto& element : json) checkValue(element);
  }
  return 0;
}
