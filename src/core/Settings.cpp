#include "core/Settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/BoundedRead.h"
#include "runtime/ThisExecutable.h"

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
    // Exactly what the system takes as an IPv6 address: no zone, nothing that fails only at the call.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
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

std::string settingsFileError(const std::filesystem::path& path, ReadFault fault) {
  switch (fault) {
    case ReadFault::cannotRead:
      return "settings: cannot read " + path.string();
    case ReadFault::notAFile:
      return "settings: cannot read " + path.string() + " (not a file)";
    case ReadFault::tooLarge:
      break;
  }
  return "settings: " + path.string() + " is larger than " + std::to_string(Settings::kMaxFileBytes) +
         " bytes";
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

// How many certificates OpenSSL takes from PEM text, read as the transport's trust store reads its file.
int pemCertificateCount(const std::string& text) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return 0;
  const std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();  // the reader leaves its complaints in this thread's queue
  if (!infos) return 0;
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) ++count;
  }
  return count;
}

// A trust-anchor file that cannot serve would fail every call later with a certificate error, which
// reads as the school's network: refuse it at start instead.
std::optional<std::string> caFileProblem(const std::filesystem::path& path) {
  const std::string where = " (" + path.string() + ")";
  auto text = readBoundedFile(path, Settings::kMaxCaFileBytes, FileLinks::follow);
  if (!text) {
    switch (text.error().fault) {
      case ReadFault::cannotRead:
        return keyError("caFile", "names a file that cannot be read" + where);
      case ReadFault::notAFile:
        return keyError("caFile", "must name a regular file" + where);
      case ReadFault::tooLarge:
        return keyError("caFile", "names a file larger than " + std::to_string(Settings::kMaxCaFileBytes) +
                                      " bytes" + where);
    }
  }
  if (pemCertificateCount(text.value()) == 0) {
    return keyError("caFile", "names a file without a PEM certificate" + where);
  }
  return std::nullopt;
}

// Builds the document while keeping what the settings' errors need: every top-level key seen (a
// repeated one is refused, so that a planted second backendBaseUrl cannot take over silently) and the
// top-level key under which the reader is, to name it when a value there cannot be read.
class SettingsReader {
 public:
  explicit SettingsReader(nlohmann::json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(nlohmann::json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(nlohmann::json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t size) {
    ++depth_;
    return dom_.start_object(size);
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      if (!seen_.insert(name).second) {
        error_ = keyError(name, "appears more than once");
        return false;
      }
      current_ = name;
    }
    return dom_.key(name);
  }
  bool end_object() {
    if (--depth_ == 0) current_.clear();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    ++depth_;
    return dom_.start_array(size);
  }
  bool end_array() {
    if (--depth_ == 0) current_.clear();
    return dom_.end_array();
  }
  // The library's messages quote the input, which may hold a secret: give the key or the position only.
  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    const bool unreadableNumber = dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr;
    if (unreadableNumber && !current_.empty()) {
      error_ = keyError(current_, "holds a number that cannot be read");
    } else if (unreadableNumber) {
      error_ =
          "settings: not valid JSON (a number that cannot be read at byte " + std::to_string(position) + ")";
    } else {
      error_ = "settings: not valid JSON (at byte " + std::to_string(position) + ")";
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
  int depth_ = 0;
  std::set<std::string> seen_;  // keys of the top-level object
  std::string current_;         // the top-level key whose value is being read
  std::string error_;
};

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
  SettingsReader reader(root);
  bool read = false;
  try {
    read = nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    read = false;
  }
  if (!read) {
    return Parsed::failure(reader.error().empty() ? "settings: not valid JSON" : reader.error());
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
  auto text = readBoundedFile(path, kMaxFileBytes, FileLinks::follow);
  if (!text) return Parsed::failure(settingsFileError(path, text.error().fault));
  auto parsed = parse(text.value());
  if (!parsed) return Parsed::failure(parsed.error() + " in " + path.string());
  // A relative certificate file is taken beside the settings file, not in the working folder.
  auto& caFile = parsed.value().caFile;
  if (caFile && caFile->is_relative()) caFile = path.parent_path() / *caFile;
  if (caFile) {
    if (auto problem = caFileProblem(*caFile)) return Parsed::failure(*problem + " in " + path.string());
  }
  return parsed;
}

Result<Settings, std::string> Settings::loadNamedOrBeside(const std::optional<std::string>& named) {
  if (named && !named->empty()) return loadFile(*named);
  const auto folder = thisExecutableFolder();
  if (!folder) return Parsed::failure("settings: cannot find the program's folder; set QUORVANTIS_SETTINGS");
  return loadFile(*folder / "quorvantis-settings.json");
}

}  // namespace qv
