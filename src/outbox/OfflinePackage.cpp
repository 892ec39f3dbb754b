#include "outbox/OfflinePackage.h"

#include "core/Token.h"
#include "outbox/JsonMember.h"

namespace qv {

bool OfflinePackage::isFromEarlierSession(const Token& token) const {
  const auto object = nlohmann::json::parse(body, nullptr, false);
  const auto* member = jsonString(object, "Token");
  if (!member) return false;
  return !token.isValid() || token.value() != *member;
}

}  // namespace qv
