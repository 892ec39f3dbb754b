#include "outbox/OfflinePackage.h"

#include "core/Token.h"

namespace qv {

bool OfflinePackage::isFromEarlierSession(const Token& token) const {
  const auto member = facts ? facts->token : BodyFacts::of(body).token;
  if (!member) return false;
  return !token.isValid() || token.value() != *member;
}

}  // namespace qv
