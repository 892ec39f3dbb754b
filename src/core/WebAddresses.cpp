#include "core/WebAddresses.h"

#include "core/Settings.h"

namespace qv::web {

namespace {

std::string onWebSite(const Settings& settings, std::string_view path) {
  return "https://" + settings.webSiteHost + std::string(path);
}

// Query values keep only the unreserved characters; everything else, "+", "&" and "=" included, is encoded.
std::string encodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string_view defaultText(MessageType type) {
  switch (type) {
    case MessageType::success:
      return "Success!";
    case MessageType::error:
      return "Der er opstået en ukendt fejl";
    case MessageType::loading:
      return "Arbejder...";
  }
  return "Der er opstået en ukendt fejl";
}

}  // namespace

std::string terms(const Settings& settings) {
  return onWebSite(settings, "/vilkaar-betingelser");
}
std::string manualLogin(const Settings& settings) {
  return onWebSite(settings, "/clientui/manlogin.html");
}
std::string messageURL(const Settings& settings) {
  return onWebSite(settings, "/clientui/message.html");
}
std::string oldVersions(const Settings& settings) {
  return onWebSite(settings, "/gamle-versioner/");
}

std::string messageURL(const Settings& settings, MessageType type, std::optional<std::string> message) {
  const std::string text = message ? std::move(*message) : std::string(defaultText(type));
  std::string address = messageURL(settings);
  address += "?icon=" + std::to_string(toNumber(type));
  address += "&text=" + encodeQueryValue(text);
  if (type == MessageType::error) address += "&confirm=Tilbage";
  return address;
}

std::set<std::string> clientUIHosts(const Settings& settings) {
  return {settings.webClientHost, settings.webSiteHost};
}

}  // namespace qv::web
