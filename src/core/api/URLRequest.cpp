#include "core/api/URLRequest.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/UrlComponents.h"
#include "core/api/StoredCallNames.h"

namespace qv {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An absolute address with a scheme and a host; nothing else is sent.
bool isUsableAddress(const std::string& text) {
  const auto components = UrlComponents::parse(text);
  return components && components->scheme && !components->scheme->empty() && components->hasAuthority &&
         !components->percentEncodedHost.empty();
}

}  // namespace

std::optional<std::string> URLRequest::address(const Settings& settings, const Requestable& endpoint) {
  std::string address = endpoint.baseURL(settings);
  const std::string path = endpoint.path();
  // Appended as a path component: the path keeps its own "/" separators.
  if (!path.empty()) {
    if (!address.empty() && address.back() != '/') address += '/';
    address += path;
  }
  if (!isUsableAddress(address)) return std::nullopt;
  return address;
}

std::optional<URLRequest> URLRequest::make(const Settings& settings, const Requestable& endpoint) {
  auto address = URLRequest::address(settings, endpoint);
  if (!address) return std::nullopt;

  URLRequest request;
  request.url = std::move(*address);
  request.cachePolicy = CachePolicy::useProtocolCachePolicy;
  request.timeout = endpoint.timeout();
  request.method = endpoint.method();
  request.headers = endpoint.headers(settings);
  if (auto body = endpoint.body()) request.body = SharedBytes(std::move(*body));
  request.facts = endpoint.examWindowFacts();
  request.storedCall = endpoint.storedCallName();
  return request;
}

std::optional<std::string> URLRequest::storedCallName() const {
  if (storedCall) return storedCall;
  return storedCallNamed(lastPathComponent());
}

std::optional<ExamWindowFacts> URLRequest::examWindowFacts() const {
  if (facts) return facts;
  if (!body) return std::nullopt;
  return examWindowFactsIn(body->view());
}

std::optional<ExamWindowFacts> examWindowFactsIn(std::string_view body) {
  const auto object = nlohmann::json::parse(body, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const auto* token = text("Token");
  const auto* stamp = text("TimeStamp");
  if (!stamp) stamp = text("Timestamp");
  if (!token || !stamp) return std::nullopt;
  return ExamWindowFacts{*token, *stamp};
}

std::optional<std::string> URLRequest::headerValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

void URLRequest::setHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> URLRequest::path() const {
  if (!url) return std::nullopt;
  const auto components = UrlComponents::parse(*url);
  if (!components) return std::nullopt;
  return components->path();
}

std::optional<std::string> URLRequest::lastPathComponent() const {
  auto full = path();
  if (!full) return std::nullopt;
  std::string_view p = *full;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace qv
