#include "ServerSupport.h"

#include <httplib.h>

#include <algorithm>

#include "Pages.h"

namespace qv::standin {

using nlohmann::json;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string isoTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::time_t realNow() {
  return std::time(nullptr);
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string hostOf(const httplib::Request& req, std::string* portSuffix) {
  std::string host = lower(req.get_header_value("Host"));
  std::size_t colon = host.rfind(':');
  if (!host.empty() && host.front() == '[') {
    const std::size_t bracket = host.find(']');
    if (bracket == std::string::npos || colon < bracket) colon = std::string::npos;
  }
  if (colon != std::string::npos) {
    if (portSuffix) *portSuffix = host.substr(colon);
    host.resize(colon);
  }
  return host;
}

StandinServer::Site siteOf(const std::string& host) {
  if (host == pages::kWebClientHost || host == pages::kWebSiteHost) return StandinServer::Site::webClient;
  if (host == pages::kIdpHost) return StandinServer::Site::identityProvider;
  if (host == pages::kInterstitialHost) return StandinServer::Site::interstitial;
  return StandinServer::Site::backend;
}

const char* siteName(StandinServer::Site site) {
  switch (site) {
    case StandinServer::Site::webClient:
      return "webClient";
    case StandinServer::Site::identityProvider:
      return "identityProvider";
    case StandinServer::Site::interstitial:
      return "interstitial";
    case StandinServer::Site::backend:
      break;
  }
  return "backend";
}

std::string onHost(const httplib::Request& req, std::string_view host, std::string_view pathAndQuery) {
  std::string portSuffix;
  hostOf(req, &portSuffix);
  return "https://" + std::string(host) + portSuffix + std::string(pathAndQuery);
}

int boundedParam(const httplib::Request& req, const char* name, int fallback, int low, int high) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::clamp(std::stoi(text), low, high);
}

void sendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

void sendRedirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
  res.set_content(pages::redirectBody(location), "text/html; charset=utf-8");
}

}  // namespace qv::standin
