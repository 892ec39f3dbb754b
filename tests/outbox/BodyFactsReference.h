#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "outbox/BodyFacts.h"

namespace qv::test {

// The facts as the JSON parser finds them in a body: the reference the body scanner must agree with.
inline BodyFacts parsedBodyFacts(std::string_view body) {
  BodyFacts facts;
  // The parser stops at a NUL byte as at the end of the text; a JSON text holds none.
  if (body.find('\0') != std::string_view::npos) return facts;
  const auto object = nlohmann::json::parse(body, nullptr, false);
  if (!object.is_object()) return facts;
  if (object.contains("Token") && object["Token"].is_string())
    facts.token = object["Token"].get<std::string>();
  const char* key = object.contains("TimeStamp") ? "TimeStamp" : "Timestamp";
  if (object.contains(key) && object[key].is_string())
    facts.timestamp = BodyFacts::timestampFrom(object[key].get<std::string>());
  return facts;
}

}  // namespace qv::test
