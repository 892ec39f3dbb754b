#include "login/ManualLoginHandler.h"

#include "core/LogSafe.h"
#include "core/UrlComponents.h"
#include "core/WebAddresses.h"
#include "login/LoginAddresses.h"

namespace qv {

std::shared_ptr<ManualLoginHandler> ManualLoginHandler::make(LoginDependencies dependencies) {
  return std::make_shared<ManualLoginHandler>(Key{}, std::move(dependencies));
}

ManualLoginHandler::ManualLoginHandler(Key, LoginDependencies dependencies)
    : WebFlowHandler(WebFlowState::ready(
          loginRequest(QV_REQUIRED(dependencies.settings.get(), "the manual login needs the settings")))),
      backend_(std::move(dependencies)) {}

URLRequest ManualLoginHandler::loginRequest(const Settings& settings) {
  URLRequest request;
  request.url = web::manualLogin(settings);
  request.timeout = 60;
  request.cachePolicy = URLRequest::CachePolicy::reloadIgnoringLocalCacheData;
  return request;
}

void ManualLoginHandler::reset() {
  backend_.write("ManualLogin: reset to initial state", LogLevel::info);
  setState(WebFlowState::ready(loginRequest(backend_.settings())));
}

void ManualLoginHandler::webViewDidNavigateTo(const std::string& url) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const auto components = UrlComponents::parse(url);
  const std::string host = components ? components->host() : std::string();
  if (host.empty() || !web::clientUIHosts(backend_.settings()).contains(host)) {
    backend_.write("ManualLogin: navigated to " +
                       (host.empty() ? std::string("unknown") : LogSafe::escaped(host)) +
                       " — passing through",
                   LogLevel::debug);
    return;
  }
  const std::string path = components->path();
  auto user = login::valueForQueryItem(url, "user");
  auto password = login::valueForQueryItem(url, "pass");
  if (user && password && path.find("manlogin") != std::string::npos) {
    const std::string received = "ManualLogin: credentials received on " + LogSafe::escaped(path);
    // One submission, one sign-in: a repeated one must not replace a running or accepted one.
    if (signInRunning_ || signedIn_) {
      backend_.write(
          received + (signedIn_ ? " — already signed in, ignored" : " — sign-in under way, ignored"),
          LogLevel::info);
      return;
    }
    backend_.write(received + ", signing in", LogLevel::info);
    signIn(std::move(*user), std::move(*password));
    return;
  }
  if (login::isClientUIPage(backend_.settings(), url, "index")) {
    backend_.write("ManualLogin: landed on index — resetting to login URL", LogLevel::info);
    setState(WebFlowState::ready(loginRequest(backend_.settings())));
    return;
  }
  backend_.write("ManualLogin: unhandled path on client UI: " + LogSafe::escaped(path), LogLevel::debug);
}

void ManualLoginHandler::signIn(std::string user, std::string password) {
  signInRunning_ = true;
  auto self = shared_from_this();
  backend_.send<SignInResponse>(
      Endpoint::signIn(SignIn::make(std::move(user), std::move(password))),
      [self](Result<SignInResponse, ClientError> answer) {
        self->signInEnded(self->backend_.conclude("ManualLogin", std::move(answer)));
      });
}

void ManualLoginHandler::signInEnded(WebFlowState outcome) {
  signInRunning_ = false;
  if (outcome.kind() == WebFlowState::Case::success) signedIn_ = true;
  setState(std::move(outcome));
}

}  // namespace qv
