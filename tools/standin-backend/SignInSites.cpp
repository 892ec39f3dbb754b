#include <httplib.h>

#include <algorithm>
#include <memory>

#include "Pages.h"
#include "ServerSupport.h"
#include "StandinServer.h"

// The sign-in's sites: the web client's pages, the identity provider with its security check, the
// backend's login start, and the generic pages for the web engine's tests.
namespace qv::standin {
namespace {

using nlohmann::json;

// The hosts a redirect chain of the engine's tests walks through, in turn.
const std::string_view kChainHosts[] = {pages::kIdpHost, pages::kWebClientHost, pages::kInterstitialHost,
                                        pages::kWebSiteHost, pages::kApiHost};
constexpr std::size_t kMaxOpenCodes = 256;
constexpr std::size_t kMaxStateLength = 512;

// True when `url` is an address on the identity provider's host (any port): where the security check
// may send the browser on to.
bool isIdpAddress(const std::string& url) {
  const std::string prefix = "https://" + std::string(pages::kIdpHost);
  return url.size() <= 4096 && url.rfind(prefix, 0) == 0 && url.size() > prefix.size() &&
         (url[prefix.size()] == '/' || url[prefix.size()] == ':');
}

// Whether `req` carries the client credential "user:password" as HTTP Basic authorization; an empty
// credential asks for none.
bool hasCredential(const httplib::Request& req, const std::string& credential) {
  if (credential.empty()) return true;
  const std::size_t colon = credential.find(':');
  const auto expected = colon == std::string::npos
                            ? httplib::make_basic_authentication_header(credential, "")
                            : httplib::make_basic_authentication_header(credential.substr(0, colon),
                                                                        credential.substr(colon + 1));
  return req.get_header_value("Authorization") == expected.second;
}

}  // namespace

json StandinServer::defaultLogin() {
  return {
      {"enabled", false},
      {"signIn", "default"},
      {"rejectMessage", ""},
      {"interstitial", false},
      {"interstitialMs", 300},
      {"slowIdpSeconds", 0},
      {"clientId", "quorvantis-exam-client"},
      {"redirectUri", "https://" + std::string(pages::kWebClientHost) + "/clientui/callback"},
      {"autoSubmitMs", 0},
      {"manualUser", ""},
      {"manualPass", ""},
      {"manualAutoSubmitMs", 0},
      {"confirmAfterMs", 0},
      {"credential", ""},
      {"examStartsAfterSeconds", -1},
      {"examSeconds", 180},
  };
}

void StandinServer::handleTestPage(const httplib::Request& req, httplib::Response& res) {
  const std::string page = req.path.substr(std::string("/_test/").size());
  if (req.method != "GET") {
    sendHtml(res, 405, pages::notFound(req.path));
  } else if (page == "plain") {
    sendHtml(res, 200, pages::plain());
  } else if (page == "redirect") {
    // Each hop moves to the next host of the chain; the last one serves the plain page.
    const int hops = boundedParam(req, "hops", 3, 0, kMaxHops);
    if (hops == 0) {
      sendHtml(res, 200, pages::plain());
      return;
    }
    const std::string here = hostOf(req, nullptr);
    std::size_t next = 0;
    while (next < std::size(kChainHosts) && kChainHosts[next] != here) ++next;
    next = next < std::size(kChainHosts) ? (next + 1) % std::size(kChainHosts) : 0;
    sendRedirect(res, onHost(req, kChainHosts[next], "/_test/redirect?hops=" + std::to_string(hops - 1)));
  } else if (page == "slow") {
    // The whole answer after `ms` milliseconds.
    waitInterruptibly(boundedParam(req, "ms", 1000, 0, kMaxDelayMs));
    sendHtml(res, 200, pages::plain());
  } else if (page == "fragment") {
    sendHtml(res, 200, pages::fragment());
  } else if (page == "links") {
    sendHtml(res, 200, pages::links());
  } else if (page == "late-input") {
    sendHtml(res, 200, pages::lateInput(boundedParam(req, "ms", 300, 0, kMaxDelayMs)));
  } else {
    sendHtml(res, 404, pages::notFound(req.path));
  }
}

void StandinServer::handleWebClient(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (req.method != "GET") {
    sendHtml(res, 405, pages::notFound(path));
  } else if (path == "/" || path == "/index.html" || path == "/clientui/" || path == "/clientui/index.html") {
    sendHtml(res, 200, pages::index());
  } else if (path == "/clientui/message.html") {
    const std::string confirm = req.get_param_value("confirm");
    int confirmAfterMs = 0;
    {
      std::lock_guard lock(mutex_);
      confirmAfterMs = login_.value("confirmAfterMs", 0);
    }
    sendHtml(res, 200,
             pages::message(req.get_param_value("icon"), req.get_param_value("text"),
                            req.has_param("confirm") ? &confirm : nullptr, confirmAfterMs));
  } else if (path == "/clientui/manlogin.html") {
    std::string user;
    std::string pass;
    int autoSubmitMs = 0;
    // The submitted form comes back here with its values: that one fills in nothing more.
    if (!req.has_param("user")) {
      std::lock_guard lock(mutex_);
      user = login_.value("manualUser", "");
      pass = login_.value("manualPass", "");
      autoSubmitMs = login_.value("manualAutoSubmitMs", 0);
    }
    sendHtml(res, 200, pages::manualLogin(user, pass, autoSubmitMs));
  } else if (path == "/clientui/callback" || path == "/clientui/callback.html") {
    sendHtml(res, 200, pages::callback());
  } else {
    sendHtml(res, 404, pages::notFound(path));
  }
}

bool StandinServer::startLogin(const httplib::Request& req, httplib::Response& res) {
  std::string query;
  bool interstitial = false;
  {
    std::lock_guard lock(mutex_);
    if (!login_.value("enabled", false)) return false;
    if (!hasCredential(req, login_.value("credential", ""))) {
      ++counts_.refusedStarts;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"quorvantis\"");
      res.set_content(pages::notFound(req.path), "text/html; charset=utf-8");
      return true;
    }
    ++counts_.starts;
    query = "/authorize?response_type=code&scope=openid&client_id=" +
            pages::urlEncode(login_.value("clientId", "")) +
            "&redirect_uri=" + pages::urlEncode(login_.value("redirectUri", "")) + "&state=" + randomHex(32) +
            "&nonce=" + randomHex(16);
    interstitial = login_.value("interstitial", false);
  }
  const std::string authorize = onHost(req, pages::kIdpHost, query);
  sendRedirect(res, interstitial ? onHost(req, pages::kInterstitialHost,
                                          "/ndbd/check?next=" + pages::urlEncode(authorize))
                                 : authorize);
  return true;
}

void StandinServer::sendHtmlSlowly(httplib::Response& res, const std::string& html, int delayMs) {
  // The page up to its closing tags goes out at once (padded past any sniffing buffer), the rest later.
  const std::size_t cut = html.rfind("</body>");
  auto head = std::make_shared<std::string>(html.substr(0, cut) + "<!--" + std::string(2048, ' ') + "-->");
  auto tail = std::make_shared<std::string>(html.substr(cut));
  auto sentHead = std::make_shared<bool>(false);
  res.status = 200;
  res.set_chunked_content_provider("text/html; charset=utf-8", [this, head, tail, sentHead, delayMs](
                                                                   std::size_t, httplib::DataSink& sink) {
    if (!*sentHead) {
      *sentHead = true;
      return sink.write(head->data(), head->size());
    }
    waitInterruptibly(delayMs);
    if (!sink.write(tail->data(), tail->size())) return false;
    sink.done();
    return true;
  });
}

void StandinServer::handleIdentityProvider(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (req.method == "GET" && path == "/authorize") {
    const std::string redirectUri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    if (redirectUri.empty() || !req.has_param("state") || state.size() > kMaxStateLength) {
      sendHtml(res, 400, pages::document("Fejl", "<p id=\"error\">Ugyldig login-forespørgsel</p>"));
      return;
    }
    int slowMs = 0;
    int autoSubmitMs = 0;
    {
      std::lock_guard lock(mutex_);
      slowMs = std::clamp(login_.value("slowIdpSeconds", 0), 0, kMaxSlowIdpSeconds) * 1000;
      autoSubmitMs = login_.value("autoSubmitMs", 0);
    }
    const std::string html =
        pages::idpLoginForm(req.get_param_value("client_id"), redirectUri, state, autoSubmitMs);
    if (slowMs > 0) {
      sendHtmlSlowly(res, html, slowMs);
    } else {
      sendHtml(res, 200, html);
    }
  } else if (req.method == "POST" && path == "/login") {
    // Any user name and password do; the redirect address must be the registered one.
    const std::string redirectUri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    std::string location;
    {
      std::lock_guard lock(mutex_);
      if (redirectUri == login_.value("redirectUri", "") && !redirectUri.empty() &&
          state.size() <= kMaxStateLength) {
        const std::string code = randomHex(40);
        if (codes_.size() >= kMaxOpenCodes) codes_.erase(codes_.begin());
        codes_[code] = state;
        ++counts_.codesIssued;
        location = redirectUri + (redirectUri.find('?') == std::string::npos ? "?" : "&") + "code=" + code +
                   "&state=" + pages::urlEncode(state) + "&session_state=" + randomHex(24);
      }
    }
    if (location.empty()) {
      sendHtml(res, 400, pages::document("Fejl", "<p id=\"error\">Ukendt redirect_uri</p>"));
    } else {
      sendRedirect(res, location);
    }
  } else if (req.method == "GET" && path == "/ndbd/verify") {
    const std::string next = req.get_param_value("next");
    if (!isIdpAddress(next)) {
      sendHtml(res, 400, pages::notFound(path));
      return;
    }
    int delayMs = 0;
    {
      std::lock_guard lock(mutex_);
      delayMs = std::clamp(login_.value("interstitialMs", 300), 0, kMaxInterstitialMs);
    }
    sendHtml(res, 200, pages::forwardAfter("Kontrol", next, delayMs));
  } else {
    sendHtml(res, 404, pages::notFound(path));
  }
}

void StandinServer::handleInterstitial(const httplib::Request& req, httplib::Response& res) {
  const std::string next = req.get_param_value("next");
  if (req.method != "GET" || req.path != "/ndbd/check" || !isIdpAddress(next)) {
    sendHtml(res, 404, pages::notFound(req.path));
    return;
  }
  int delayMs = 0;
  {
    std::lock_guard lock(mutex_);
    delayMs = std::clamp(login_.value("interstitialMs", 300), 0, kMaxInterstitialMs);
  }
  // On to the provider's own "/ndbd/" page, which then shows the login form.
  sendHtml(res, 200,
           pages::forwardAfter("Sikkerhedstjek",
                               onHost(req, pages::kIdpHost, "/ndbd/verify?next=" + pages::urlEncode(next)),
                               delayMs));
}

}  // namespace qv::standin
