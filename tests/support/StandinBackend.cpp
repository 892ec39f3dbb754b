#include "support/StandinBackend.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/Settings.h"
#include "runtime/ThisExecutable.h"
#include "runtime/UniqueFd.h"
#include "support/StandinJournal.h"
#include "support/TestHome.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

bool makeCA(const fs::path& dir, const std::string& name, const std::string& subject) {
  return runQuietly({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     (dir / (name + ".key")).string(),
                     "-out",
                     (dir / (name + ".pem")).string(),
                     "-days",
                     "2",
                     "-subj",
                     subject,
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
}

bool makeServerCertificate(const fs::path& dir, const std::string& caName) {
  {
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.quorvantis.localhost,DNS:*.unilogin.localhost,"
           "DNS:"
        << StandinBackend::kApiHost << ",DNS:" << StandinBackend::kWebClientHost
        << ",DNS:" << StandinBackend::kWebSiteHost << ",DNS:" << StandinBackend::kIdpHost
        << ",DNS:" << StandinBackend::kInterstitialHost
        << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  return runQuietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj",
                     "/CN=127.0.0.1"}) &&
         runQuietly({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA",
                     (dir / (caName + ".pem")).string(), "-CAkey", (dir / (caName + ".key")).string(),
                     "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days", "2", "-extfile",
                     (dir / "server.ext").string()});
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

RawResponse rawRequest(const std::string& url, const std::filesystem::path& caFile, const std::string& method,
                       const std::string& body, const std::vector<std::string>& headers) {
  RawResponse out;
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL* curl = handle.get();
  if (!curl) {
    out.error = "curl_easy_init failed";
    return out;
  }
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(
      [&headers] {
        curl_slist* all = nullptr;
        for (const auto& h : headers) all = curl_slist_append(all, h.c_str());
        return all;
      }(),
      curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    return out;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (location) out.location = location;
  return out;
}

std::optional<fs::path> StandinBackend::executable() {
  if (const char* env = std::getenv("QV_STANDIN_BACKEND"); env && *env) return fs::path(env);
  std::error_code ec;
  for (fs::path dir = thisExecutableFolder().value_or(fs::path()); !dir.empty(); dir = dir.parent_path()) {
    const fs::path candidate = dir / "tools" / "standin-backend" / "standin-backend";
    if (fs::exists(candidate, ec)) return candidate;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

std::unique_ptr<StandinBackend> StandinBackend::start(Options options, std::string* why) {
  auto fail = [why](const std::string& reason) -> std::unique_ptr<StandinBackend> {
    if (why) *why = reason;
    return nullptr;
  };
  const auto exe = executable();
  if (!exe) return fail("standin-backend executable not found (build the standin-backend target)");

  std::unique_ptr<StandinBackend> backend(new StandinBackend());
  backend->options_ = options;
  std::string pattern = (fs::temp_directory_path() / "qv-standin-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return fail("cannot make a temporary folder");
  backend->dir_ = pattern;
  const fs::path& dir = backend->dir_;
  if (!makeCA(dir, "ca", "/CN=Quorvantis Test CA")) return fail("openssl cannot make the test CA");
  std::string signer = "ca";
  if (options.untrustedCertificate) {
    if (!makeCA(dir, "rogue", "/CN=Unknown CA")) return fail("openssl cannot make the second CA");
    signer = "rogue";
  }
  if (!makeServerCertificate(dir, signer)) return fail("openssl cannot make the server certificate");
  backend->caFile_ = dir / "ca.pem";
  backend->serverCaFile_ = dir / (signer + ".pem");

  std::vector<std::string> args = {exe->string(), "--cert", (dir / "server.pem").string(), "--key",
                                   (dir / "server.key").string()};
  if (options.tls11Only) args.push_back("--tls11-only");
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail("pipe failed");
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // Its standard input and error stay the test's, as a forked child's would.
  auto started = Subprocess::start(
      {std::move(args), ProgramLookup::exactPath, {{0, 0}, {1, writeEnd.get()}, {2, 2}}, std::nullopt, true});
  writeEnd.reset();
  if (!started) return fail(started.error());
  backend->process_ = std::move(started.value());

  // Real I/O: the child prints its port once it listens.
  std::string line;
  pollfd pfd{readEnd.get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 30000) > 0) {
    char buf[64];
    const ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line.rfind("listening ", 0) != 0) return fail("standin-backend did not start: " + line);
  backend->port_ = std::atoi(line.c_str() + 10);
  if (backend->port_ <= 0) return fail("standin-backend printed no port");
  return backend;
}

StandinBackend::~StandinBackend() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void StandinBackend::stop() {
  (void)process_.stop();
}

std::string StandinBackend::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string StandinBackend::hostUrl(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

std::string StandinBackend::hostRules() const {
  return "MAP *.localhost 127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> StandinBackend::control(const std::string& method, const std::string& what,
                                                   const std::string& body) {
  if (!process_.valid()) return std::nullopt;
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL* curl = handle.get();
  if (!curl) return std::nullopt;
  const std::string url = baseUrl() + "/_control/" + what;
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, serverCaFile_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Wide: a loaded machine, or a sanitizer build of the stand-in, can be slow to answer.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (options_.tls11Only) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_1) | CURL_SSLVERSION_MAX_TLSv1_1);
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
  }
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return answer;
}

nlohmann::json StandinBackend::journal() {
  auto text = control("GET", "journal", "");
  if (!text) return nlohmann::json::array();
  return nlohmann::json::parse(*text, nullptr, false);
}

std::vector<nlohmann::json> StandinBackend::entriesFor(std::string_view path) {
  return test::entriesFor(journal(), path);
}

std::vector<nlohmann::json> StandinBackend::bodiesFor(std::string_view path) {
  return test::bodiesFor(journal(), path);
}

std::size_t StandinBackend::countFor(std::string_view path) {
  return test::countFor(journal(), path);
}

bool StandinBackend::resetJournal() {
  return control("DELETE", "journal", "").has_value();
}

bool StandinBackend::script(const nlohmann::json& script) {
  return control("POST", "script", script.dump()).has_value();
}

bool StandinBackend::release() {
  return control("POST", "release", "").has_value();
}

bool StandinBackend::setState(const nlohmann::json& mergePatch) {
  return control("POST", "state", mergePatch.dump()).has_value();
}

nlohmann::json StandinBackend::state() {
  auto text = control("GET", "state", "");
  if (!text) return nlohmann::json();
  return nlohmann::json::parse(*text, nullptr, false);
}

bool StandinBackend::chaos(const nlohmann::json& chaos) {
  return control("POST", "chaos", chaos.dump()).has_value();
}

bool StandinBackend::reset() {
  return control("POST", "reset", "").has_value();
}

bool StandinBackend::setLogin(const nlohmann::json& scenario) {
  return control("POST", "login", scenario.dump()).has_value();
}

nlohmann::json StandinBackend::login() {
  auto text = control("GET", "login", "");
  if (!text) return nlohmann::json();
  return nlohmann::json::parse(*text, nullptr, false);
}

Settings StandinBackend::settings() const {
  Settings settings = Settings::testDefaults();
  settings.backendBaseUrl = baseUrl();
  settings.caFile = caFile_;
  return settings;
}

Settings StandinBackend::loginSettings() const {
  Settings settings = Settings::testDefaults();
  // libcurl (7.78 and later) resolves every "*.localhost" name to the loopback address by itself.
  settings.backendBaseUrl = hostUrl(kApiHost);
  settings.webClientHost = kWebClientHost;
  settings.webSiteHost = kWebSiteHost;
  settings.caFile = caFile_;
  return settings;
}

bool StandinBackend::writeLoginSettingsFile(const std::filesystem::path& file) const {
  const Settings defaults = Settings::testDefaults();
  std::ofstream out(file, std::ios::trunc);
  out << nlohmann::json{{"backendBaseUrl", hostUrl(kApiHost)},
                        {"webClientHost", kWebClientHost},
                        {"webSiteHost", kWebSiteHost},
                        {"clientUser", defaults.clientUser},
                        {"clientPassword", defaults.clientPassword},
                        {"outboxKeyText", defaults.outboxKeyText},
                        {"outboxKeyFallbackText", defaults.outboxKeyFallbackText},
                        {"bundleIdentifier", defaults.bundleIdentifier},
                        {"caFile", caFile_.string()}}
             .dump();
  out.close();
  return static_cast<bool>(out);
}

}  // namespace qv::test
