#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Settings.h"
#include "runtime/Subprocess.h"

namespace qv::test {

// What one plain request brought back; `error` is set where no answer came.
struct RawResponse {
  long status = 0;
  std::string body;
  std::string location;  // where a redirect points, "" for none
  std::string error;
};

// One plain libcurl request that follows no redirect, as a browser's single hop, trusting `caFile`; gives
// up after 60 s.
RawResponse rawRequest(const std::string& url, const std::filesystem::path& caFile,
                       const std::string& method = "GET", const std::string& body = "",
                       const std::vector<std::string>& headers = {});

// Runs tools/standin-backend as a child process on 127.0.0.1 with a certificate made for this run by a
// test certificate authority (openssl CLI, in a temporary folder). The child dies with the test process
// and is stopped by the destructor.
class StandinBackend {
 public:
  struct Options {
    bool tls11Only = false;             // the server offers TLS 1.1 only
    bool untrustedCertificate = false;  // the server's certificate comes from a CA nobody trusts
  };

  // Null when the stand-in cannot start; `why` then says what is missing.
  static std::unique_ptr<StandinBackend> start(Options options, std::string* why = nullptr);
  static std::unique_ptr<StandinBackend> start(std::string* why = nullptr) { return start(Options(), why); }
  ~StandinBackend();
  StandinBackend(const StandinBackend&) = delete;
  StandinBackend& operator=(const StandinBackend&) = delete;

  int port() const { return port_; }
  // The child's process id, -1 once stopped.
  pid_t pid() const { return process_.pid(); }
  // The stand-in's host names (all resolve to 127.0.0.1 by themselves): one port serves them all and
  // tells them apart by the Host header; any other host is the backend.
  static constexpr const char* kApiHost = "api.quorvantis.localhost";
  static constexpr const char* kWebClientHost = "app.quorvantis.localhost";
  static constexpr const char* kWebSiteHost = "www.quorvantis.localhost";
  static constexpr const char* kIdpHost = "idp.unilogin.localhost";
  static constexpr const char* kInterstitialHost = "security-check.unilogin.localhost";

  // "https://127.0.0.1:<port>"
  std::string baseUrl() const;
  // "https://<host>:<port>"
  std::string hostUrl(const std::string& host) const;
  // A browser's host mapping that sends every "*.localhost" address, on any port, to this stand-in:
  // "MAP *.localhost 127.0.0.1:<port>" (for Chromium's --host-rules).
  std::string hostRules() const;
  // The test CA that clients should trust.
  const std::filesystem::path& caFile() const { return caFile_; }
  // The test settings, pointed at this backend and trusting its certificate authority.
  Settings settings() const;
  // The test settings of the web login: the backend at https://api.quorvantis.localhost:<port>,
  // the web client and web site hosts app.quorvantis.localhost and www.quorvantis.localhost (their pages
  // are addressed without a port, so a browser needs hostRules()), trusting the test CA.
  Settings loginSettings() const;
  // The same settings as a settings file for the executable (QUORVANTIS_SETTINGS); false when it cannot be
  // written.
  bool writeLoginSettingsFile(const std::filesystem::path& file) const;

  // Control endpoints; each throws nothing and returns false / an empty value on failure.
  nlohmann::json journal();
  // The journal's entries for exactly `path` ("/mac/api/AddKeystroke"), their parsed bodies, their count;
  // see StandinJournal.h for reading a journal already fetched.
  std::vector<nlohmann::json> entriesFor(std::string_view path);
  std::vector<nlohmann::json> bodiesFor(std::string_view path);
  std::size_t countFor(std::string_view path);
  bool resetJournal();
  bool script(const nlohmann::json& script);
  // Lets every call held by a "hold" script go on.
  bool release();
  bool setState(const nlohmann::json& mergePatch);
  nlohmann::json state();
  bool reset();
  // Sets the login scenario (a JSON merge patch onto it) and turns the login flow on; see
  // tools/standin-backend/main.cpp for the fields.
  bool setLogin(const nlohmann::json& scenario);
  // The login scenario and its counters.
  nlohmann::json login();
  // Random failures and outages across many calls (see tools/standin-backend/main.cpp).
  bool chaos(const nlohmann::json& chaos);

  // Stops the child and waits for it; the port is closed afterwards.
  void stop();

  // The stand-in executable: $QV_STANDIN_BACKEND, else found beside the running test in the build tree.
  static std::optional<std::filesystem::path> executable();

 private:
  StandinBackend() = default;
  std::optional<std::string> control(const std::string& method, const std::string& what,
                                     const std::string& body);

  Options options_;
  std::filesystem::path dir_;
  std::filesystem::path caFile_;
  std::filesystem::path serverCaFile_;  // the CA that signed the server's certificate
  Subprocess process_;
  int port_ = -1;
};

}  // namespace qv::test
