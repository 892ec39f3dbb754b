#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv {

// The member `key` of a JSON object; null when `object` is no object or lacks the member.
inline const nlohmann::json* jsonMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const nlohmann::json::object_t&>();
  const auto it = members.find(std::string(key));
  return it == members.end() ? nullptr : &it->second;
}

// The member's text when it is a string; null otherwise.
inline const std::string* jsonString(const nlohmann::json& object, std::string_view key) {
  const auto* member = jsonMember(object, key);
  return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

}  // namespace qv
