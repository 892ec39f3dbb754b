#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Result.h"

namespace qv {

// Deployment settings, read once at start from a JSON file installed with the program. Secrets
// (clientPassword, the two outbox key texts) are never logged nor put into error texts.
struct Settings {
  std::string backendBaseUrl;  // https://...
  std::string webClientHost;
  std::string webSiteHost;
  std::string clientUser;
  std::string clientPassword;
  std::string outboxKeyText;
  std::string outboxKeyFallbackText;
  std::string bundleIdentifier;
  std::optional<std::filesystem::path> caFile;  // extra trust anchors for the backend (tests, demo)

  // Settings are a few hundred bytes: a file over this is refused unread.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;
  // A trust-anchor file is a few certificates; a whole system bundle still fits.
  static constexpr std::size_t kMaxCaFileBytes = 4 << 20;

  // The settings in a JSON text. An error names the offending key, never a value; a key given twice is
  // refused. backendBaseUrl is
  // "https://" with a host and an optional port and nothing else; the web hosts are bare host names;
  // clientUser holds no ":".
  static Result<Settings, std::string> parse(std::string_view json);
  // An error also names the file; a file over kMaxFileBytes, a folder or an unreadable file is refused,
  // and so is a caFile that is not a readable regular file of at most kMaxCaFileBytes holding at least
  // one PEM certificate.
  static Result<Settings, std::string> loadFile(const std::filesystem::path& path);
  // The file `named` (the value of QUORVANTIS_SETTINGS; empty or none: not named), else
  // <executable's folder>/quorvantis-settings.json.
  static Result<Settings, std::string> loadNamedOrBeside(const std::optional<std::string>& named);

  // Fixed values for tests and benchmarks; no real secrets.
  static Settings testDefaults();
};

}  // namespace qv
