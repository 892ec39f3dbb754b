#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/LogLevel.h"
#include "core/Settings.h"
#include "core/api/Endpoint.h"
#include "core/api/SignInResponse.h"
#include "core/api/URLRequest.h"
#include "core/http/ClientError.h"
#include "core/http/HTTPClient.h"
#include "login/WebFlow.h"
#include "runtime/Fatal.h"
#include "runtime/Result.h"
#include "runtime/SerialQueue.h"

namespace qv {

class CurlRuntime;
class LoggerUtil;
class Token;
class Transport;

// What a login handler takes from outside; a member left empty takes the process's own.
struct LoginDependencies {
  std::shared_ptr<const Settings> settings;  // required
  std::shared_ptr<Transport>
      transport;                 // null: a new HTTPS session on `curl`, trusting the settings' CA file
  LoggerUtil* logger = nullptr;  // required
  std::shared_ptr<Token> token;  // required
  // Sees every line the handler writes, debug lines included (the log drops those).
  std::function<void(LogLevel, const std::string&)> lineObserver;
  std::shared_ptr<CurlRuntime> curl{};  // the process's libcurl runtime; required when `transport` is null
};

// A login handler's way to the backend: its own HTTP client (no shared clock), its log lines, the
// session token, and the rule that turns a sign-in outcome into a flow state. Main queue only, except
// that answers are carried to the main queue before anyone sees them.
class LoginBackend {
 public:
  explicit LoginBackend(LoginDependencies dependencies);

  void write(const std::string& line, LogLevel level) const;
  const Settings& settings() const { return *dependencies_.settings; }

  // Sends the endpoint's request once; `onMain` runs exactly once, on the main queue, with the answer.
  template <class T>
  void send(const Endpoint& endpoint, std::function<void(Result<T, ClientError>)> onMain);

  // The backend said yes, the token is a session token and there is an exam to monitor.
  static bool accepts(const SignInResponse& answer);
  // Stores the token of an accepted answer and gives `success`; otherwise `failure` with the answer's
  // own text. `prefix` starts each log line ("UNILogin").
  WebFlowState conclude(std::string_view prefix, Result<SignInResponse, ClientError> outcome);
  // A call that failed: `failure` with the student's text for the error.
  WebFlowState failed(std::string_view prefix, const ClientError& error);

 private:
  LoginDependencies dependencies_;
  std::shared_ptr<HTTPClient> http_;
};

template <class T>
void LoginBackend::send(const Endpoint& endpoint, std::function<void(Result<T, ClientError>)> onMain) {
  auto request = URLRequest::make(settings(), endpoint);
  QV_CHECK(request.has_value(), "the backend's login calls have fixed addresses");
  http_->send<T>(*request, std::nullopt,
                 [onMain = std::move(onMain)](Result<T, ClientError> outcome) mutable {
                   // Moved along, so the caller's captures are released on the main queue and nowhere else.
                   mainQueue()->async([onMain = std::move(onMain), outcome = std::move(outcome)]() mutable {
                     auto call = std::move(onMain);
                     call(std::move(outcome));
                   });
                 });
}

}  // namespace qv
