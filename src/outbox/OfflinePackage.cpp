#include "outbox/OfflinePackage.h"

#include <nlohmann/json.hpp>

#include "core/Token.h"

namespace qv {

bool OfflinePackage::isFromEarlierSession(const Token& token) const {
  const auto object = nlohmann::json::parse(body, nullptr, false);
  if (!object.is_object()) return false;
  const auto member = object.find("Token");
  if (member == object.end() || !member->is_string()) return false;
  return !token.isValid() || token.value() != member->get_ref<const std::string&>();
}

}  // namespace qv
