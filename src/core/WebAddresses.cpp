#include "core/WebAddresses.h"

namespace qv::web {

std::string terms() {
  return {};
}
std::string manualLogin() {
  return {};
}
std::string messageURL() {
  return {};
}
std::string messageURL(MessageType, std::optional<std::string>) {
  return {};
}
std::set<std::string> clientUIHosts() {
  return {};
}
std::string oldVersions() {
  return {};
}

}  // namespace qv::web
