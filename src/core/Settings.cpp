#include "core/Settings.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace qv {

namespace {

using Parsed = Result<Settings, std::string>;

std::string keyError(std::string_view key, std::string_view problem) {
  return "settings: \"" + std::string(key) + "\" " + std::string(problem);
}

// Reads one required, non-empty text. Never quotes the value: some keys hold secrets.
std::optional<std::string> requiredText(const nlohmann::json& root, std::string_view key,
                                        std::string& error) {
  const auto it = root.find(key);
  if (it == root.end()) {
    error = keyError(key, "is missing");
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = keyError(key, "must be a text");
    return std::nullopt;
  }
  std::string value = it->get<std::string>();
  if (value.empty()) {
    error = keyError(key, "must not be empty");
    return std::nullopt;
  }
  return value;
}

bool isPlainHost(std::string_view host) {
  for (char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= ' ') {
      return false;
    }
  }
  return true;
}

struct Installed {
  std::atomic<const Settings*> current{nullptr};
  std::mutex mutex;                                   // guards kept
  std::vector<std::unique_ptr<const Settings>> kept;  // every installed value stays alive for readers
};

Installed& installed() {
  static Installed instance;
  return instance;
}

const Settings& defaults() {
  static const Settings instance = Settings::testDefaults();
  return instance;
}

}  // namespace

Settings Settings::testDefaults() {
  Settings s;
  s.backendBaseUrl = "https://127.0.0.1:8443";
  s.webClientHost = "127.0.0.1";
  s.webSiteHost = "127.0.0.1";
  s.clientUser = "quorvantis-client";
  s.clientPassword = "test-password-not-secret";
  s.outboxKeyText = "test-outbox-key-text-1";
  s.outboxKeyFallbackText = "test-outbox-fallback1";
  s.bundleIdentifier = "dk.quorvantis.client";
  return s;
}

Result<Settings, std::string> Settings::parse(std::string_view json) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the input, which may hold a secret: give the position only.
    return Parsed::failure("settings: not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
  if (!root.is_object()) return Parsed::failure("settings: the file must hold a JSON object");

  Settings s;
  std::string error;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"backendBaseUrl", &s.backendBaseUrl},
      {"webClientHost", &s.webClientHost},
      {"webSiteHost", &s.webSiteHost},
      {"clientUser", &s.clientUser},
      {"clientPassword", &s.clientPassword},
      {"outboxKeyText", &s.outboxKeyText},
      {"outboxKeyFallbackText", &s.outboxKeyFallbackText},
      {"bundleIdentifier", &s.bundleIdentifier},
  };
  for (const auto& [key, field] : texts) {
    auto value = requiredText(root, key, error);
    if (!value) return Parsed::failure(error);
    *field = std::move(*value);
  }
  if (s.backendBaseUrl.rfind("https://", 0) != 0 || s.backendBaseUrl.size() == 8) {
    return Parsed::failure(keyError("backendBaseUrl", "must be an https:// address"));
  }
  for (std::string_view key : {"webClientHost", "webSiteHost"}) {
    const std::string& host = key == "webClientHost" ? s.webClientHost : s.webSiteHost;
    if (!isPlainHost(host)) return Parsed::failure(keyError(key, "must be a bare host name"));
  }

  if (const auto it = root.find("caFile"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return Parsed::failure(keyError("caFile", "must be a text"));
    if (it->get_ref<const std::string&>().empty())
      return Parsed::failure(keyError("caFile", "must not be empty"));
    s.caFile = std::filesystem::path(it->get<std::string>());
  }
  return Parsed::success(std::move(s));
}

Result<Settings, std::string> Settings::loadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Parsed::failure("settings: cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Parsed::failure("settings: cannot read " + path.string());
  auto parsed = parse(text.str());
  if (!parsed) return Parsed::failure(parsed.error() + " in " + path.string());
  // A relative certificate file is taken beside the settings file, not in the working folder.
  auto& caFile = parsed.value().caFile;
  if (caFile && caFile->is_relative()) caFile = path.parent_path() / *caFile;
  return parsed;
}

Result<Settings, std::string> Settings::loadFromEnvironment() {
  if (const char* named = std::getenv("QUORVANTIS_SETTINGS"); named != nullptr && named[0] != '\0') {
    return loadFile(named);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Parsed::failure("settings: cannot find the program's folder; set QUORVANTIS_SETTINGS");
  return loadFile(exe.parent_path() / "quorvantis-settings.json");
}

const Settings& Settings::current() {
  const Settings* s = installed().current.load(std::memory_order_acquire);
  return s != nullptr ? *s : defaults();
}

void Settings::install(Settings settings) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  state.kept.push_back(std::make_unique<const Settings>(std::move(settings)));
  state.current.store(state.kept.back().get(), std::memory_order_release);
}

}  // namespace qv
