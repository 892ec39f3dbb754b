#include "login/LoginBackend.h"

#include "core/LogSafe.h"
#include "core/LoggerUtil.h"
#include "core/Token.h"
#include "core/http/CurlTransport.h"
#include "core/http/LoginFailureText.h"
#include "runtime/Fatal.h"

namespace qv {

LoginBackend::LoginBackend(LoginDependencies dependencies) : dependencies_(std::move(dependencies)) {
  QV_CHECK(dependencies_.token != nullptr, "a login needs the session token");
  QV_CHECK(dependencies_.logger != nullptr, "a login needs the log");
  QV_CHECK(dependencies_.settings != nullptr, "a login needs the settings");
  QV_CHECK(dependencies_.transport != nullptr || dependencies_.curl != nullptr,
           "a login needs an HTTPS session");
  auto transport = dependencies_.transport
                       ? dependencies_.transport
                       : std::shared_ptr<Transport>(CurlTransport::make(
                             dependencies_.curl, {.caFile = dependencies_.settings->caFile}));
  http_ = std::make_shared<HTTPClient>(nullptr, std::move(transport), dependencies_.token,
                                       dependencies_.logger, HTTPClient::noOutbox);
}

void LoginBackend::write(const std::string& line, LogLevel level) const {
  if (dependencies_.lineObserver) dependencies_.lineObserver(level, line);
  LoggerUtil& log = *dependencies_.logger;  // checked at construction
  log.write(line, level);
}

bool LoginBackend::accepts(const SignInResponse& answer) {
  const bool ok = answer.result == SignInStatus::ok || answer.result == SignInStatus::okAlreadySignedIn;
  return ok && Token::isValidText(answer.token) && answer.hasExam;
}

WebFlowState LoginBackend::conclude(std::string_view prefix, Result<SignInResponse, ClientError> outcome) {
  if (!outcome) return failed(prefix, outcome.error());
  SignInResponse& answer = outcome.value();
  if (!accepts(answer)) {
    write(std::string(prefix) + ": sign in rejected — Result " + std::to_string(answer.resultCode),
          LogLevel::warning);
    return WebFlowState::failure(answer.failureText(settings().webSiteHost));
  }
  dependencies_.token->setValue(answer.token);
  write(std::string(prefix) + ": sign in success", LogLevel::info);
  return WebFlowState::success(std::move(answer));
}

WebFlowState LoginBackend::failed(std::string_view prefix, const ClientError& error) {
  write(std::string(prefix) + ": sign in failed — " + LogSafe::escaped(errorDescription(error)),
        LogLevel::warning);
  return WebFlowState::failure(loginFailureText(error));
}

}  // namespace qv
