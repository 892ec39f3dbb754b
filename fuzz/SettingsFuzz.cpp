// The settings file from untrusted bytes: never a crash or an exception, an error that quotes no secret,
// and accepted settings that hold the shapes the endpoints and the web addresses rely on.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "core/Settings.h"

namespace {

bool isSecretIn(const std::string& error, const nlohmann::json& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end() || !it->is_string()) return false;
  const auto& value = it->get_ref<const std::string&>();
  // Short values can occur in the message's own words.
  return value.size() >= 8 && error.find(value) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qv::Settings::parse(text);
  if (!parsed) {
    const std::string& error = parsed.error();
    QV_FUZZ_CHECK(error.rfind("settings: ", 0) == 0);
    const auto root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_object()) {
      for (const char* key : {"clientPassword", "outboxKeyText", "outboxKeyFallbackText"}) {
        QV_FUZZ_CHECK(!isSecretIn(error, root, key));
      }
    }
    return 0;
  }
  const qv::Settings& s = parsed.value();
  const std::string_view base = s.backendBaseUrl;
  QV_FUZZ_CHECK(base.rfind("https://", 0) == 0 && base.size() > 8);
  QV_FUZZ_CHECK(base.substr(8).find_first_of("/?#@\\ \t\r\n") == std::string_view::npos);
  QV_FUZZ_CHECK(s.clientUser.find(':') == std::string::npos);
  for (const std::string* host : {&s.webClientHost, &s.webSiteHost}) {
    QV_FUZZ_CHECK(!host->empty());
    QV_FUZZ_CHECK(host->find_first_of("/?#@\\ \t\r\n") == std::string::npos);
  }
  for (const std::string* value :
       {&s.clientPassword, &s.outboxKeyText, &s.outboxKeyFallbackText, &s.bundleIdentifier}) {
    QV_FUZZ_CHECK(!value->empty());
  }
  // What was accepted reads back the same when written out again.
  nlohmann::json again = {{"backendBaseUrl", s.backendBaseUrl},
                          {"webClientHost", s.webClientHost},
                          {"webSiteHost", s.webSiteHost},
                          {"clientUser", s.clientUser},
                          {"clientPassword", s.clientPassword},
                          {"outboxKeyText", s.outboxKeyText},
                          {"outboxKeyFallbackText", s.outboxKeyFallbackText},
                          {"bundleIdentifier", s.bundleIdentifier}};
  if (s.caFile) again["caFile"] = s.caFile->string();
  const auto back = qv::Settings::parse(again.dump());
  QV_FUZZ_CHECK(back.ok());
  QV_FUZZ_CHECK(back.value().backendBaseUrl == s.backendBaseUrl);
  QV_FUZZ_CHECK(back.value().clientPassword == s.clientPassword);
  QV_FUZZ_CHECK(back.value().caFile == s.caFile);
  return 0;
}
