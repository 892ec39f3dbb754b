#include "core/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A DNS name (labels of letters, digits and inner hyphens; IPv4 addresses pass as such) or an IPv6
// address in square brackets. Nothing else: no scheme, port, path, user info or blank.
bool isHostName(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  if (host.empty() || host.size() > 253) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') {
      if (!isAsciiLetterOrDigit(host[i]) && host[i] != '-') return false;
      continue;
    }
    const std::string_view label = host.substr(labelStart, i - labelStart);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    labelStart = i + 1;
  }
  return true;
}

// "https://" + host, optionally ":" and a port; nothing after it, not even "/": the endpoints add the
// path themselves.
bool isBaseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  std::string_view port;
  const std::size_t hostEnd = host.starts_with('[') ? host.find(']') : 0;
  if (hostEnd == std::string_view::npos) return false;
  if (const std::size_t colon = host.find(':', hostEnd); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
  }
  return isHostName(host);
}

// Owns one descriptor.
struct FileHandle {
  explicit FileHandle(int descriptor) : fd(descriptor) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  const int fd;
};

// The whole file, refused without reading further once it passes the limit.
Result<std::string, std::string> readBounded(const std::filesystem::path& path) {
  using Read = Result<std::string, std::string>;
  const std::string cannotRead = "settings: cannot read " + path.string();
  // Non-blocking, so that a pipe without a writer cannot hold the start.
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return Read::failure(cannotRead);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return Read::failure(cannotRead + " (not a file)");
  }
  const std::string tooLarge =
      "settings: " + path.string() + " is larger than " + std::to_string(Settings::kMaxFileBytes) + " bytes";
  if (info.st_size > static_cast<off_t>(Settings::kMaxFileBytes)) return Read::failure(tooLarge);
  std::string text;
  char buffer[16384];
  for (;;) {
    // One byte past the limit at most: enough to see that the file is too large.
    const std::size_t room = Settings::kMaxFileBytes + 1 - text.size();
    const ssize_t n = ::read(file.fd, buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::failure(cannotRead);
    if (n == 0) return Read::success(std::move(text));
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > Settings::kMaxFileBytes) return Read::failure(tooLarge);
  }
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
  // The library's messages quote the input, which may hold a secret: give the position only.
  try {
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::parse_error& e) {
    return Parsed::failure("settings: not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // A number out of range ("1e400") and the like.
    return Parsed::failure("settings: not valid JSON (a value cannot be read)");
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
  if (!isBaseUrl(s.backendBaseUrl)) {
    return Parsed::failure(keyError(
        "backendBaseUrl", "must be https:// with a host and an optional port, and nothing after them"));
  }
  for (std::string_view key : {"webClientHost", "webSiteHost"}) {
    const std::string& host = key == "webClientHost" ? s.webClientHost : s.webSiteHost;
    if (!isHostName(host)) return Parsed::failure(keyError(key, "must be a bare host name"));
  }
  // The credential is sent as "user:password": a colon in the user would move the split.
  if (s.clientUser.find(':') != std::string::npos) {
    return Parsed::failure(keyError("clientUser", "must not contain \":\""));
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
  auto text = readBounded(path);
  if (!text) return Parsed::failure(text.error());
  auto parsed = parse(text.value());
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
