#pragma once

#include <memory>
#include <string>

#include "core/Token.h"

namespace qv::test {

// The session token the backend hands out in the tests of the session and the outbox.
inline constexpr const char* kSessionToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// A session token of a test's own, holding `value` (empty: none yet).
inline std::shared_ptr<Token> makeToken(std::string value = {}) {
  auto token = std::make_shared<Token>();
  if (!value.empty()) token->setValue(std::move(value));
  return token;
}

}  // namespace qv::test
