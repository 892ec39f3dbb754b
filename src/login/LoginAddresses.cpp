#include "login/LoginAddresses.h"

#include <algorithm>

#include "core/UrlComponents.h"
#include "core/WebAddresses.h"

namespace qv::login {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool isClientUIPage(const Settings& settings, std::string_view url, std::string_view name) {
  const auto components = UrlComponents::parse(url);
  if (!components || !components->hasAuthority) return false;
  const std::string host = lower(components->host());
  if (host.empty() || !web::clientUIHosts(settings).contains(host)) return false;
  std::string path = lower(components->path());
  if (path.ends_with(".html")) path.resize(path.size() - 5);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string page = lower(std::string(name));
  if (page == "index" && (path.empty() || path == "/clientui")) return true;
  return path == "/" + page || path == "/clientui/" + page;
}

std::optional<std::string> valueForQueryItem(std::string_view url, std::string_view name) {
  const auto components = UrlComponents::parse(url);
  if (!components) return std::nullopt;
  for (const auto& [itemName, value] : components->queryItems()) {
    if (itemName == name) return value;
  }
  return std::nullopt;
}

}  // namespace qv::login
