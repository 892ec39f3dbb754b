#include "login/UniLoginHandler.h"

#include <algorithm>
#include <cctype>

#include "core/LogSafe.h"
#include "core/Settings.h"
#include "core/UrlComponents.h"
#include "core/WebAddresses.h"
#include "login/LoginAddresses.h"

namespace qv {
namespace {

constexpr std::string_view kPrefix = "UNILogin";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Host and path of an address as the log may show them; empty for an address the parser refuses.
struct Parts {
  std::string host;
  std::string path;
};
Parts partsOf(std::string_view url) {
  const auto components = UrlComponents::parse(url);
  if (!components) return {};
  return {components->host(), components->path()};
}

std::string hostForLog(const std::string& host) {
  return host.empty() ? "unknown" : LogSafe::escaped(host);
}

// Scheme, host and path in lower case, without one trailing ".html" and then any trailing "/".
std::optional<std::string> matchKey(std::string_view address) {
  const auto components = UrlComponents::parse(address);
  if (!components || !components->scheme || !components->hasAuthority) return std::nullopt;
  const std::string host = components->host();
  if (host.empty()) return std::nullopt;
  std::string path = lower(components->path());
  if (path.ends_with(".html")) path.resize(path.size() - 5);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return lower(*components->scheme) + "://" + lower(host) + path;
}

}  // namespace

namespace UNILoginRedirect {

std::optional<std::string> redirectURI(std::string_view address) {
  const auto components = UrlComponents::parse(address);
  if (!components) return std::nullopt;
  for (const auto& [name, value] : components->queryItems()) {
    if (lower(name) != "redirect_uri") continue;
    if (!value) return std::nullopt;
    const auto target = UrlComponents::parse(*value);
    if (!target || !target->scheme || !target->hasAuthority || target->host().empty()) return std::nullopt;
    const std::string scheme = lower(*target->scheme);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    return *value;
  }
  return std::nullopt;
}

bool matches(std::string_view address, std::string_view redirectURI) {
  const auto a = matchKey(address);
  const auto b = matchKey(redirectURI);
  return a && b && *a == *b;
}

bool isOwnHost(const Settings& settings, std::string_view host) {
  const std::string h = lower(std::string(host));
  if (h.empty()) return false;
  const auto backend = UrlComponents::parse(settings.backendBaseUrl);
  for (const std::string& configured :
       {settings.webClientHost, settings.webSiteHost, backend ? backend->host() : std::string()}) {
    if (!configured.empty() && h == lower(configured)) return true;
  }
  return h.ends_with("." + std::string(kProductDomain));
}

}  // namespace UNILoginRedirect

std::shared_ptr<UniLoginHandler> UniLoginHandler::make(LoginDependencies dependencies) {
  auto handler = std::make_shared<UniLoginHandler>(Key{}, std::move(dependencies));
  handler->showWaitOverlay();
  return handler;
}

UniLoginHandler::UniLoginHandler(Key, LoginDependencies dependencies)
    : WebFlowHandler(WebFlowState::ready(
          startRequest(QV_REQUIRED(dependencies.settings.get(), "the UNI login needs the settings")))),
      backend_(std::move(dependencies)) {}

URLRequest UniLoginHandler::startRequest(const Settings& settings) {
  auto request = URLRequest::make(settings, Endpoint::getUNILoginURL());
  QV_CHECK(request.has_value(), "the login start has a fixed address");
  request->cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
  return std::move(*request);
}

void UniLoginHandler::reset() {
  backend_.write("UNILogin: reset to initial state", LogLevel::info);
  setState(WebFlowState::ready(startRequest(backend_.settings())));
  showWaitOverlay();
}

void UniLoginHandler::showWaitOverlay() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  showsWaitOverlay_ = true;
  const int generation = ++overlayGeneration_;
  publish();
  std::weak_ptr<UniLoginHandler> weak = weak_from_this();
  mainQueue()->asyncAfter(kWaitOverlaySeconds, [weak, generation] {
    if (auto handler = weak.lock()) handler->waitOverlayTimedOut(generation);
  });
}

void UniLoginHandler::waitOverlayTimedOut(int generation) {
  // A later showing has its own 15 seconds.
  if (generation != overlayGeneration_ || !showsWaitOverlay_) return;
  backend_.write("UNILogin: siden er ikke vist efter " +
                     std::to_string(static_cast<int>(kWaitOverlaySeconds)) + " sek., fjerner ventesiden",
                 LogLevel::warning);
  showsWaitOverlay_ = false;
  publish();
}

void UniLoginHandler::webViewDidFinishLoading(const std::string& url) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (!showsWaitOverlay_) return;
  const Parts parts = partsOf(url);
  // The provider's interstitials are no login page yet.
  if (lower(parts.host).starts_with("security-check.")) return;
  if (lower(parts.path).find("/ndbd/") != std::string::npos) return;
  showsWaitOverlay_ = false;
  publish();
}

void UniLoginHandler::webViewWillNavigateTo(const std::string& url) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  auto candidate = UNILoginRedirect::redirectURI(url);
  if (!candidate) return;
  if (redirectURI_ == candidate) return;
  // The code goes wherever this address says: only to our own hosts, never to a look-alike.
  if (!UNILoginRedirect::isOwnHost(backend_.settings(), partsOf(*candidate).host)) return;
  backend_.write("UNILogin: redirect_uri = " + LogSafe::text(*candidate), LogLevel::info);
  redirectURI_ = std::move(candidate);
}

bool UniLoginHandler::isCallbackCandidate(const std::string& url) const {
  if (redirectURI_) return UNILoginRedirect::matches(url, *redirectURI_);
  const auto components = UrlComponents::parse(url);
  return components && web::clientUIHosts(backend_.settings()).contains(lower(components->host()));
}

void UniLoginHandler::webViewDidNavigateTo(const std::string& url) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  webViewWillNavigateTo(url);
  const Parts parts = partsOf(url);
  if (isCallbackCandidate(url)) {
    auto code = login::valueForQueryItem(url, "code");
    auto uniState = login::valueForQueryItem(url, "state");
    if (code && !code->empty() && uniState) {
      const std::string received = "UNILogin: OAuth code received on " + LogSafe::escaped(parts.path);
      // One code, one sign-in: a repeated callback must not replace a running or accepted one.
      if (signInRunning_ || signedIn_) {
        backend_.write(
            received + (signedIn_ ? " — already signed in, ignored" : " — sign-in under way, ignored"),
            LogLevel::info);
        return;
      }
      backend_.write(received + ", exchanging for token", LogLevel::info);
      setState(WebFlowState::loading());
      signIn(std::move(*code), login::valueForQueryItem(url, "session_state").value_or(""),
             std::move(*uniState));
      return;
    }
  }
  if (!parts.host.empty() && web::clientUIHosts(backend_.settings()).contains(parts.host)) {
    if (login::isClientUIPage(backend_.settings(), url, "index")) {
      backend_.write("UNILogin: landed on index — resetting to login URL", LogLevel::info);
      reset();
    } else {
      backend_.write("UNILogin: unhandled path on client UI: " + LogSafe::escaped(parts.path),
                     LogLevel::debug);
    }
    return;
  }
  backend_.write("UNILogin: navigated to " + hostForLog(parts.host) + " — passing through", LogLevel::debug);
}

void UniLoginHandler::signIn(std::string code, std::string sessionState, std::string uniState) {
  signInRunning_ = true;
  auto self = shared_from_this();
  backend_.send<UNITokenResponse>(
      Endpoint::exchangeForToken(
          TokenExchange{std::move(code), std::move(sessionState), std::move(uniState)}),
      [self](Result<UNITokenResponse, ClientError> outcome) { self->tokenExchanged(std::move(outcome)); });
}

void UniLoginHandler::tokenExchanged(Result<UNITokenResponse, ClientError> outcome) {
  if (!outcome) {
    signInEnded(backend_.failed(kPrefix, outcome.error()));
    return;
  }
  backend_.write("UNILogin: token exchanged, signing in", LogLevel::info);
  auto self = shared_from_this();
  backend_.send<SignInResponse>(Endpoint::signIn(SignIn::make(std::move(outcome.value().uniToken), "")),
                                [self](Result<SignInResponse, ClientError> answer) {
                                  self->signInEnded(self->backend_.conclude(kPrefix, std::move(answer)));
                                });
}

void UniLoginHandler::signInEnded(WebFlowState outcome) {
  signInRunning_ = false;
  if (outcome.kind() == WebFlowState::Case::success) signedIn_ = true;
  setState(std::move(outcome));
}

}  // namespace qv
